#pragma once
// The user's media choices as the extractor's format expression, and a media download's file name
// from its name template.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/media_options.hpp"

namespace orvane::core {

// The value of the extractor's "-f": a chosen format id unchanged, else the audio expression, else
// video alternatives from the preferred container down to any direct or HLS stream.
std::string format_selector(const proto::MediaOptions& options);

// The placeholders {height}, {index}, {title}, {id} and {uploader}, each replaced on the text the
// one before produced, then trimmed and made one safe file name (no extension).
std::string expand_name_template(std::string_view name_template, std::uint32_t index, std::string_view title,
                                 std::string_view id, std::string_view uploader, std::optional<std::uint32_t> height);

// The file stem as a media download reads it: without the last dot and what follows, a name whose
// only dot is its first byte and ".." being their own stems.
std::string media_file_stem(std::string_view name);

// `text` as literal text inside the extractor's output template: every "%" doubled, so a title
// holding "%(id)s" names the file as written instead of being expanded.
std::string extractor_template_literal(std::string_view text);

}  // namespace orvane::core
