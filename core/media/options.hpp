#pragma once
// Media options beside the record: what the settings of the media group fill in, the subtitle
// languages of the settings and the playlist item list of a request.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/reader.hpp"
#include "proto/error.hpp"
#include "proto/media_options.hpp"

namespace orvane::core {

// Fills what the caller left out from the settings; a given field is never replaced, and
// `audio_only`, `live_from_start` and the clip bounds are never filled. A setting of the wrong type
// leaves its field absent.
proto::MediaOptions resolve_media_options(const SettingReader& settings, proto::MediaOptions options);

// `media.subtitle_langs` when it is an array of strings, else the empty list.
std::vector<std::string> subtitle_langs_setting(const SettingReader& settings);

// "1-3,7" gives 1, 2, 3, 7: pieces in their order, repeats kept, empty pieces skipped. A range
// holds at most 10001 numbers; item 0 and a backwards range are refused with
// "invalid playlist items: <text>".
proto::Result<std::vector<std::uint32_t>> parse_playlist_items(std::string_view text);

}  // namespace orvane::core
