/*
 * Turns the body of an update feed into the release this copy should install, and fills in the
 * feed's address beforehand. The JSON is read into a plain record through the specialisations
 * below, checked as a whole, and only then compared with the running version. A feed has one of
 * two shapes: a map of platforms, or a single address and signature at the top level. Because
 * checking comes before comparing, a malformed feed is an error even when it offers nothing newer.
 * The signature is passed on as text and not examined here.
 */
#include "desktop/updater/feed.hpp"

#include <map>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/time.hpp"
#include "base/url.hpp"

namespace orvane::desktop::updater {

namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

// Only the version is required by the reader. Which of the other fields must be present depends on
// the feed's shape, and read_feed enforces that.
struct FeedRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

}  // namespace

}  // namespace orvane::desktop::updater

namespace orvane::json {

using orvane::desktop::updater::FeedRecord;
using orvane::desktop::updater::PlatformEntry;

// Specialisations have to stand in the template's own namespace and before the first read_record
// that uses them, which is why the unnamed namespace above is closed and opened again further
// down.
template <>
struct RecordSpec<PlatformEntry> {
  static constexpr std::string_view name = "PlatformEntry";
  static const auto& fields() {
    static const auto f =
        std::tuple{required<&PlatformEntry::url>("url"), required<&PlatformEntry::signature>("signature")};
    return f;
  }
};

template <>
struct RecordSpec<FeedRecord> {
  static constexpr std::string_view name = "RemoteRelease";
  static constexpr bool by_name_only = true;
  static const auto& fields() {
    static const auto f = std::tuple{
        required<&FeedRecord::version>("version"), optional<&FeedRecord::notes>("notes"),
        optional<&FeedRecord::pub_date>("pub_date"), optional<&FeedRecord::platforms>("platforms"),
        optional<&FeedRecord::url>("url"), optional<&FeedRecord::signature>("signature")};
    return f;
  }
};

// One bad entry fails the whole map, even if it belongs to another platform.
template <>
struct ValueReader<std::map<std::string, PlatformEntry>> {
  static Read<std::map<std::string, PlatformEntry>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, PlatformEntry> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto entry = read_record<PlatformEntry>(it.value());
      if (!entry) return std::unexpected(std::move(entry.error()));
      // The hint affects speed alone: it pays off when keys arrive in ascending order, and the map
      // sorts itself either way.
      out.emplace_hint(out.end(), it.key(), std::move(*entry));
    }
    return out;
  }
};

}  // namespace orvane::json

namespace orvane::desktop::updater {

namespace {

// The search resumes behind the inserted text, so a value that contains the pattern is not
// replaced again. The pattern must not be empty, since an empty one matches everywhere and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string encode_version(std::string_view version) {
  std::string out;
  // Unsigned, because a signed char would make bytes from 0x80 up negative and so smaller than
  // 0x20. For example, "1.2.0+5" becomes "1.2.0%2B5", while bytes of UTF-8 text pass unchanged.
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f || c == '+') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reads exactly n ASCII digits, without sign or spaces. On failure the value may be half built, so
// callers use it only after true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Works the other way round from a usual check: none means the address is good, a string is the
// error message.
std::optional<std::string> absolute_url(const std::string& text) {
  if (!base::Url::parse(text)) return fmt::format("invalid value: string {}, expected an absolute URL", json::dump(json::Value(text)));
  return std::nullopt;
}

}  // namespace

bool known_channel(std::string_view channel) { return channel == "stable" || channel == "beta"; }

std::string rewrite_placeholders(std::string_view address, std::string_view current_version, const Platform& platform) {
  const std::string version = encode_version(current_version);
  const std::string kind = platform.kind.value_or("unknown");
  const std::pair<std::string_view, std::string_view> names[] = {
      {"current_version", version}, {"target", platform.target}, {"arch", platform.arch}, {"bundle_type", kind}};
  std::string out(address);
  for (const auto& [name, value] : names) replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), value);
  // Doubled braces stand for one in a format string, so this pattern comes out as {{target}}. With
  // the default platform, "{{target}}-{{arch}}" becomes "linux-x86_64".
  for (const auto& [name, value] : names) replace_all(out, fmt::format("{{{{{}}}}}", name), value);
  return out;
}

bool valid_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest valid text, "2026-01-02T03:04:05Z", has 20 characters. Testing the size before
  // the fixed positions keeps every index up to 19 inside the text.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return false;
  }
  if (!base::valid_calendar_date(s.substr(0, 10))) return false;
  if ((s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 60) return false;  // 60: a leap second
  std::size_t at = 19;
  if (s[at] == '.') {
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // A dot needs at least one digit behind it. For "05.5Z" the dot is at 19, the digit at 20, and
    // the zone is then looked for at 21.
    if (end == at + 1) return false;
    at = end;
  }
  // The fraction may have run to the end of the text; a time without a zone is refused before the
  // next index is read.
  if (at == s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  int oh, om;
  if ((s[at] != '+' && s[at] != '-') || !digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
      !digits(s, at + 4, 2, om) || at + 6 != s.size()) {
    return false;
  }
  return oh <= 23 && om <= 59;
}

// A "deb" copy gives "linux-x86_64-deb" and then "linux-x86_64"; a copy without a kind gives the
// second alone.
std::vector<std::string> platform_keys(const Platform& p) {
  std::vector<std::string> keys;
  if (p.kind) keys.push_back(fmt::format("{}-{}-{}", p.target, p.arch, *p.kind));
  keys.push_back(fmt::format("{}-{}", p.target, p.arch));
  return keys;
}

std::expected<std::optional<Release>, std::string> read_feed(std::string_view body, const Version& current,
                                                             const Platform& platform) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected("error decoding response body: " + parsed.error().message);
  auto feed = json::read_record<FeedRecord>(*parsed);
  if (!feed) return std::unexpected(std::move(feed.error().message));
  auto version = Version::parse(feed->version);
  if (!version) {
    return std::unexpected(
        fmt::format("invalid value: string {}, expected a semantic version", json::dump(json::Value(feed->version))));
  }
  if (feed->pub_date && !valid_rfc3339(*feed->pub_date)) {
    return std::unexpected(fmt::format("invalid value: string {}, expected an RFC 3339 date and time",
                                       json::dump(json::Value(*feed->pub_date))));
  }
  Release release{.version = std::move(*version), .notes = std::move(feed->notes), .url = {}, .signature = {}};
  if (feed->platforms) {
    // Addresses for all platforms are checked, not just the one this copy would use.
    for (auto& [key, entry] : *feed->platforms) {
      if (auto bad = absolute_url(entry.url)) return std::unexpected(std::move(*bad));
    }
  } else {
    if (!feed->url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
    if (!feed->signature) return std::unexpected(std::string("the `signature` field was not set on the updater response"));
    if (auto bad = absolute_url(*feed->url)) return std::unexpected(std::move(*bad));
  }
  // An equal version is not newer. The empty optional is a success that offers nothing, distinct
  // from the error results around it.
  if (!(release.version > current)) return std::optional<Release>();
  if (feed->platforms) {
    const auto keys = platform_keys(platform);
    const PlatformEntry* found = nullptr;
    // The order of the keys decides, not that of the map, so the package's own kind wins over the
    // general entry.
    for (const auto& key : keys) {
      if (auto it = feed->platforms->find(key); it != feed->platforms->end()) {
        found = &it->second;
        break;
      }
    }
    // Reached only for a newer version; a feed that lacks this platform is no error as long as it
    // has nothing new.
    if (!found) {
      std::string list;
      for (const auto& key : keys) list += (list.empty() ? "" : ", ") + json::dump(json::Value(key));
      return std::unexpected(fmt::format(
          "None of the fallback platforms `[{}]` were found in the response `platforms` object", list));
    }
    release.url = found->url;
    release.signature = found->signature;
  } else {
    // Both fields are known to be set, since the branch for this shape above returned otherwise.
    release.url = std::move(*feed->url);
    release.signature = std::move(*feed->signature);
  }
  return std::optional<Release>(std::move(release));
}

}  // namespace orvane::desktop::updater
