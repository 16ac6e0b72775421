/*
 * Translates between the engine's download records and the JSON an aria2 client deals in, in both
 * directions. Outward, status_object draws on gid_of, status_of and files_of, which embeds
 * uris_of; inward, read_message takes a request apart and add_options turns an options object into
 * AddParams through the small readers for headers, connections and speeds. group_of is derived
 * from status_of, while states_of spells out the same grouping by hand, so a new state must be
 * entered in both. No state is kept between calls.
 */
#include "daemon/rest/aria2_records.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/decimal.hpp"
#include "base/unicode.hpp"
#include "core/secrets/url_secrets.hpp"

namespace orvane::daemon::rest::aria2 {
namespace {

using proto::DownloadState;

constexpr std::size_t kGidLength = 16;
constexpr std::int64_t kDefaultCount = 1000;

// Sizes, speeds and counts go into the JSON as texts rather than numbers, and this makes those
// texts.
std::string decimal(std::uint64_t n) { return std::to_string(n); }

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> signed_integer(const json::Value& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // A value above the signed maximum could turn negative in the cast, and page_window would then
    // take a huge offset for one counted from the end.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// Gives null both for an absent key and for a value that is not a text, so callers treat the two
// alike. The pointer leads into `object` and is good only while that lives unchanged.
const std::string* text_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// "split" and "max-connection-per-server": unsigned 32-bit, then clamped to 1..32.
std::optional<std::uint32_t> connections_of(const std::string& text) {
  auto n = base::parse_decimal<std::uint32_t>(text);
  // Unreadable text gives none, while a readable number is pulled into range: "0" becomes 1 and
  // "64" becomes 32.
  if (!n) return std::nullopt;
  return std::clamp<std::uint32_t>(*n, 1, 32);
}

// Accepts one text or an array of texts; other values, and array elements that are not texts, are
// skipped. A cookie line goes to p.cookies instead of the map, and when a name is repeated in the
// same spelling the last line wins.
void add_header_lines(proto::AddParams& p, const json::Value& header) {
  std::vector<std::string_view> lines;
  if (header.is_string()) lines.push_back(header.get_ref<const std::string&>());
  if (header.is_array()) {
    for (const auto& line : header) {
      if (line.is_string()) lines.push_back(line.get_ref<const std::string&>());
    }
  }
  std::map<std::string, std::string> headers;
  for (auto line : lines) {
    // Only the first colon separates, so "X-Time: 10:30" gives the name "X-Time" and the value
    // "10:30". A line without a colon is dropped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = base::trim(line.substr(0, colon));
    const auto value = base::trim(line.substr(colon + 1));
    if (base::ascii_iequals(name, "cookie")) {
      p.cookies = std::string(value);
    } else {
      headers[std::string(name)] = std::string(value);
    }
  }
  // With no usable line p.headers stays unset, which is why add_options has to create the map
  // itself before adding the user agent.
  if (!headers.empty()) p.headers = std::move(headers);
}

}  // namespace

// Never fails: a member that is missing or of the wrong type leaves its default in place, so a
// caller can still answer with whatever id was found. The id is taken as it is, whatever its JSON
// type.
Message read_message(const json::Value& message) {
  Message m;
  if (!message.is_object()) return m;
  if (auto it = message.find("id"); it != message.end()) m.id = *it;
  if (auto it = message.find("method"); it != message.end() && it->is_string()) m.method = it->get<std::string>();
  if (auto it = message.find("params"); it != message.end() && it->is_array()) m.params = *it;
  return m;
}

json::Value error_object(std::string_view message) { return json::Value{{"code", 1}, {"message", message}}; }

std::string strip_char(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char x : text) {
    if (x != c) out += x;
  }
  return out;
}

// The tail of the id is kept, not the head: "0123-4567-89ab-cdef-0011" loses its dashes, then its
// first 4 of 20 characters, and gives "456789abcdef0011". An id with fewer than 16 characters left
// is returned short, without padding, and gid_is_valid would refuse it.
std::string gid_of(std::string_view id) {
  std::string bare = strip_char(id, '-');
  if (bare.size() > kGidLength) bare.erase(0, bare.size() - kGidLength);
  return bare;
}

bool gid_is_valid(std::string_view gid) {
  return gid.size() == kGidLength && std::all_of(gid.begin(), gid.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string_view status_of(DownloadState state) {
  switch (state) {
    case DownloadState::Pending:
    case DownloadState::Probing:
    case DownloadState::Queued:
      return "waiting";
    case DownloadState::Paused:
      return "paused";
    case DownloadState::Downloading:
    case DownloadState::Retrying:
    case DownloadState::Merging:
    case DownloadState::Verifying:
      return "active";
    case DownloadState::Completed:
      return "complete";
    case DownloadState::Failed:
    case DownloadState::LinkExpired:
      return "error";
  }
  // Reached only by a value that is none of the listed enumerators.
  return "error";
}

// Paused downloads belong to Waiting, and whatever is neither active nor waiting falls to Stopped,
// so both "complete" and "error" end up there.
Group group_of(DownloadState state) {
  const auto status = status_of(state);
  if (status == "active") return Group::Active;
  if (status == "waiting" || status == "paused") return Group::Waiting;
  return Group::Stopped;
}

std::vector<DownloadState> states_of(Group group) {
  switch (group) {
    case Group::Active:
      return {DownloadState::Downloading, DownloadState::Retrying, DownloadState::Merging, DownloadState::Verifying};
    case Group::Waiting:
      return {DownloadState::Queued, DownloadState::Pending, DownloadState::Paused, DownloadState::Probing};
    case Group::Stopped:
      return {DownloadState::Completed, DownloadState::Failed, DownloadState::LinkExpired};
  }
  return {};
}

// Builds the full object first and filters afterwards, so a key such as "errorCode" is found only
// when the download is in an error state.
json::Value status_object(const proto::Download& d, LiveFigures live, const json::Value& keys) {
  // An unknown size is reported as "0". The same text serves as pieceLength, since the download is
  // presented as one single piece.
  const std::string total = decimal(d.size.value_or(0));
  json::Value s{
      {"gid", gid_of(d.id)},
      {"status", status_of(d.state)},
      {"totalLength", total},
      {"completedLength", decimal(d.downloaded)},
      {"uploadLength", "0"},
      {"downloadSpeed", decimal(live.speed)},
      {"uploadSpeed", "0"},
      {"connections", decimal(live.connections)},
      {"numPieces", "1"},
      {"pieceLength", total},
      {"dir", d.dir},
      {"files", files_of(d)},
  };
  if (status_of(d.state) == "error") {
    s["errorCode"] = "1";
    s["errorMessage"] = d.error_message.value_or("");
  }
  // Without a usable key list the whole object is returned. Otherwise unknown names and elements
  // that are not texts are ignored, so a list of nothing but those yields an empty object.
  if (!keys.is_array() || keys.empty()) return s;
  json::Value kept = json::Value::object();
  for (const auto& key : keys) {
    if (!key.is_string()) continue;
    if (auto it = s.find(key.get_ref<const std::string&>()); it != s.end()) kept[it.key()] = *it;
  }
  return kept;
}

json::Value uris_of(const proto::Download& d) {
  return json::Value::array({json::Value{{"uri", core::hide_password(d.url).shown}, {"status", "used"}}});
}

json::Value files_of(const proto::Download& d) {
  const std::string path = (std::filesystem::path(d.dir) / d.filename).string();
  return json::Value::array({json::Value{
      {"index", "1"},
      {"path", path},
      {"length", decimal(d.size.value_or(0))},
      {"completedLength", decimal(d.downloaded)},
      {"selected", "true"},
      {"uris", uris_of(d)},
  }});
}

// Starts from a download that begins at once and overrides only what the options name. An option
// of the wrong type counts as not given.
proto::AddParams add_options(std::string uri, const json::Value& options) {
  proto::AddParams p;
  p.url = std::move(uri);
  p.start = true;
  if (!options.is_object()) return p;
  if (auto it = options.find("header"); it != options.end()) add_header_lines(p, *it);
  // Runs after the header lines, so this option replaces a "User-Agent" line given there.
  if (const auto* agent = text_member(options, "user-agent")) {
    if (!p.headers) p.headers.emplace();
    (*p.headers)["User-Agent"] = *agent;
  }
  if (const auto* out = text_member(options, "out")) p.filename = *out;
  if (const auto* dir = text_member(options, "dir")) p.dir = *dir;
  if (const auto* referer = text_member(options, "referer")) p.referer = *referer;
  // "split" wins by being present as a text, not by being readable: with "split" set to "x", the
  // connections stay unset and "max-connection-per-server" is not consulted.
  if (const auto* split = text_member(options, "split")) {
    p.connections = connections_of(*split);
  } else if (const auto* per_server = text_member(options, "max-connection-per-server")) {
    p.connections = connections_of(*per_server);
  }
  if (const auto* limit = text_member(options, "max-download-limit")) {
    // A limit of "0" or an unreadable one leaves speed_limit unset instead of storing a zero.
    if (auto speed = parse_speed(*limit); speed && *speed > 0) p.speed_limit = *speed;
  }
  if (const auto* pause = text_member(options, "pause"); pause && *pause == "true") p.start = false;
  return p;
}

std::optional<std::uint64_t> parse_speed(std::string_view text) {
  text = base::trim(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t multiplier = 1;
  const char last = text.back();
  if (last == 'K' || last == 'k') multiplier = 1024;
  if (last == 'M' || last == 'm') multiplier = 1024 * 1024;
  // The second trim allows a space before the unit: "2 m" becomes "2" and ends as 2 * 1048576 =
  // 2097152. A lone "K" leaves no digits to read.
  if (multiplier != 1) text = base::trim(text.substr(0, text.size() - 1));
  auto n = base::parse_decimal<std::uint64_t>(text);
  if (!n) return std::nullopt;
  // A product beyond 64 bits is unreadable, never wrapped.
  if (*n > std::numeric_limits<std::uint64_t>::max() / multiplier) return std::nullopt;
  return *n * multiplier;
}

// Reads from `offset` towards the end, or backwards when it is negative: for five items, offset -2
// and count 2 give items 3 and then 2.
json::Value page_window(const json::Value& items, const json::Value& offset_param, const json::Value& count_param) {
  // A count that is missing or not a fitting integer falls back to the default, while a negative
  // one becomes 0 and selects nothing.
  const std::int64_t count = std::max<std::int64_t>(0, signed_integer(count_param).value_or(kDefaultCount));
  const std::int64_t offset = signed_integer(offset_param).value_or(0);
  const auto size = static_cast<std::int64_t>(items.size());
  json::Value out = json::Value::array();
  if (offset >= 0) {
    // Comparing i - offset with the count avoids the sum offset + count, which could overflow for
    // large values.
    for (std::int64_t i = offset; i < size && i - offset < count; ++i) out.push_back(items[static_cast<std::size_t>(i)]);
    return out;
  }
  // -1 is the last item; walk towards the front. An offset before the front selects nothing.
  if (offset < -size) return out;
  for (std::int64_t i = size + offset; i >= 0 && static_cast<std::int64_t>(out.size()) < count; --i) {
    out.push_back(items[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::string count_in_group(const std::vector<proto::Download>& downloads, Group group) {
  return decimal(static_cast<std::uint64_t>(
      std::count_if(downloads.begin(), downloads.end(), [&](const auto& d) { return group_of(d.state) == group; })));
}

}  // namespace orvane::daemon::rest::aria2
