#pragma once
// File names: making offered names safe, finding a free name, reading names and media types from
// responses and addresses, and the work files that sit beside a download.
//
// Names are UTF-8 and every length counts bytes. The Windows rules (device names, forbidden
// characters, trailing dots and spaces) hold on every system, so files stay portable.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace orvane::base {
class Url;
}

namespace orvane::core {

// Longest path component most file systems take (NAME_MAX).
inline constexpr std::size_t kMaxNameBytes = 255;
// Longest extension a cut keeps whole.
inline constexpr std::size_t kMaxKeptExtensionBytes = 16;

inline constexpr std::string_view kPartSuffix = ".orvanepart";
inline constexpr std::string_view kStateSuffix = ".orvanestate";
// Room kept for a temporary name beside a state file (older builds wrote "<state file>.tmp").
inline constexpr std::string_view kTempSuffix = ".tmp";
// Room every work-file name keeps for its suffix: ".orvanestate.tmp" is the longest.
inline constexpr std::size_t kWorkSuffixBudget = 16;

// A safe, non-empty name of at most 255 bytes with no path separator: bidirectional controls
// dropped, forbidden and control characters replaced by "_", white space trimmed, trailing dots
// and spaces removed, device names (CON, COM1, ...) prefixed with "_", long names cut keeping an
// extension of up to 16 bytes. Invalid UTF-8 becomes U+FFFD. Nothing left gives "download".
std::string sanitize_filename(std::string_view name);

// `name` is one path component, as `sanitize_filename` gives it.
// `dir` / `name` when nothing is there, else the first free "stem (n).ext" for n = 1, 2, ...
// A path whose metadata cannot be read counts as free. Reserves nothing: the caller must create
// or rename at once and treat a clash as its own failure. A numbered variant that would pass 255
// bytes has its stem shortened (at a character boundary) so the " (n)" still fits.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);

// The n-th numbered variant of `name` (one path component): "stem (n).ext", the extension from
// the last "." that is not the first byte. The stem is shortened (at a character boundary) when
// the whole would pass 255 bytes, so the number is never cut off. The one rule for free names.
std::string numbered_name(std::string_view name, std::uint64_t n);

// The work file beside `final_path` (the work folder joined with the download's name): the name
// with `suffix` appended to the whole name. A name too long to take any work-file suffix of up to
// 16 bytes (".orvanestate.tmp" included) is first shortened, keeping its extension, and marked
// with a hash of the full name so two long names do not share work files. Every caller that names
// a part or state file (transfer, "download.segments", leftover scans) must come through here.
std::filesystem::path work_file_path(const std::filesystem::path& final_path, std::string_view suffix);

// "<name>.orvanepart" beside `final_path`, shortened as `work_file_path` says.
std::filesystem::path part_path(const std::filesystem::path& final_path);

// "<name>.orvanestate" beside `final_path`; appending ".tmp" to it also stays within 255 bytes.
std::filesystem::path state_path(const std::filesystem::path& final_path);

// The suggested name of a Content-Disposition value: a usable "filename*" (RFC 5987/6266, UTF-8
// or Latin-1) wins wherever it stands, else the last "filename". None when neither gives text.
std::optional<std::string> filename_from_content_disposition(std::string_view value);

// The last non-empty path segment of an absolute address, percent-decoded (invalid UTF-8 becomes
// U+FFFD). None when the text does not parse or the path has no such segment.
std::optional<std::string> filename_from_url(std::string_view address);

// The media type of a Content-Type value: cut at ";", trimmed, ASCII lower case. None when the
// value holds a byte outside 0x20-0x7E other than tab.
std::optional<std::string> mime_from_content_type(std::string_view value);

// A header collection: a range of (name, value) pairs such as a map from names to values.
template <class Headers>
concept HeaderRange = std::ranges::input_range<const Headers&> &&
    requires(std::ranges::range_reference_t<const Headers&> header) {
      { header.first } -> std::convertible_to<std::string_view>;
      { header.second } -> std::convertible_to<std::string_view>;
    };

// For `mime_from_headers`: "Content-Type" in any ASCII case.
bool is_content_type_header(std::string_view name);

// The media type of a response's headers (the first Content-Type, name compared without regard
// to case), or none when there is no such header or its value is not visible ASCII.
template <HeaderRange Headers>
std::optional<std::string> mime_from_headers(const Headers& headers) {
  for (const auto& header : headers) {
    if (is_content_type_header(header.first)) return mime_from_content_type(header.second);
  }
  return std::nullopt;
}

// True exactly for "text/html" and "application/xhtml+xml", in any ASCII case.
bool is_html_mime(std::string_view mime);

// Every "&amp;" read as "&", left to right, in one pass (its output is not scanned again).
std::string replace_amp(std::string_view text);

// The link scan of a page: the values of `attribute_pattern` (group 1, 2 or 3 of each match),
// then the comma-separated lists of `list_pattern` (group 1 or 2, first word of each piece), with
// "&amp;" read as "&", resolved against `base`. Empty and "#..." candidates, unresolvable ones and
// schemes other than http/https are dropped; fragments are removed; duplicates stay.
std::vector<std::string> collect_regex_matches(std::string_view page, const base::Url& base,
                                               const re2::RE2& attribute_pattern,
                                               const re2::RE2& list_pattern);

}  // namespace orvane::core
