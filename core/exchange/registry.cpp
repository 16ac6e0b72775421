#include "core/exchange/registry.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/unicode.hpp"
#include "platform/files.hpp"

namespace orvane::core {
namespace {

constexpr std::string_view kListKey = "Software\\DownloadManager";
constexpr std::size_t kMaxEntries = 10'001;

std::string lower(std::string_view s) { return base::ascii_lower(s); }

void append_utf16le(std::string& out, char32_t c) {
  auto unit = [&](std::uint16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  if (c > 0xFFFF) {
    c -= 0x10000;
    unit(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
    unit(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    unit(static_cast<std::uint16_t>(c));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

char32_t simple_escape(char c) {
  switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'v': return '\v';
    case 'e': return 0x1B;
    default: return static_cast<unsigned char>(c);
  }
}

// Reads one escaped text from `at` up to the unescaped `end` character, as UTF-16LE bytes; `at`
// ends after it. Nothing when the text never ends.
std::optional<std::string> read_escaped(std::string_view line, std::size_t& at, char end) {
  std::string out;
  while (at < line.size()) {
    const char c = line[at];
    if (c == end) {
      ++at;
      return out;
    }
    if (c == '\\' && at + 1 < line.size()) {
      const char e = line[at + 1];
      at += 2;
      if (e == 'x') {
        char32_t v = 0;
        for (int n = 0; n < 4 && at < line.size() && hex_digit(line[at]) >= 0; ++n) v = v * 16 + hex_digit(line[at++]);
        append_utf16le(out, v);
      } else if (e >= '0' && e <= '7') {
        char32_t v = e - '0';
        for (int n = 0; n < 2 && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++n) v = v * 8 + (line[at++] - '0');
        append_utf16le(out, v);
      } else {
        append_utf16le(out, simple_escape(e));
      }
      continue;
    }
    const auto s = base::decode_utf8(line, at);
    append_utf16le(out, s.code_point);
    at += s.length;
  }
  return std::nullopt;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = base::kReplacementCharacter;
    base::append_utf8(out, u);
  }
  return out;
}

// "41,00,42,00" (continuation lines already joined) as bytes.
std::string hex_bytes(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) {
      if (high >= 0) out += static_cast<char>(high);
      high = -1;
      continue;
    }
    high = high < 0 ? d : (high * 16 + d) & 0xFF;  // a byte has two digits; longer runs keep the last two
  }
  if (high >= 0) out += static_cast<char>(high);
  return out;
}

std::optional<RegValue> parse_value(std::string_view data) {
  std::size_t at = 0;
  if (data.starts_with('"')) {
    at = 1;
    auto text = read_escaped(data, at, '"');
    if (!text) return std::nullopt;
    return RegValue{kRegSz, *text + std::string(2, '\0')};
  }
  if (data.starts_with("str(")) {
    const auto close = data.find("):\"");
    if (close == std::string_view::npos) return std::nullopt;
    const auto type = std::strtoul(std::string(data.substr(4, close - 4)).c_str(), nullptr, 16);
    at = close + 3;
    auto text = read_escaped(data, at, '"');
    if (!text) return std::nullopt;
    return RegValue{static_cast<std::uint32_t>(type), *text + std::string(2, '\0')};
  }
  if (data.starts_with("dword:")) {
    const auto v = static_cast<std::uint32_t>(std::strtoul(std::string(data.substr(6)).c_str(), nullptr, 16));
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return RegValue{kRegDword, std::move(bytes)};
  }
  if (data.starts_with("hex:")) return RegValue{kRegBinary, hex_bytes(data.substr(4))};
  if (data.starts_with("hex(")) {
    const auto close = data.find("):");
    if (close == std::string_view::npos) return std::nullopt;
    const auto type = std::strtoul(std::string(data.substr(4, close - 4)).c_str(), nullptr, 16);
    return RegValue{static_cast<std::uint32_t>(type), hex_bytes(data.substr(close + 2))};
  }
  return std::nullopt;
}

// The section path of a "[...]" line, parts joined by "\".
std::optional<std::string> section_path(std::string_view line) {
  std::size_t at = 1;
  auto utf16 = read_escaped(line, at, ']');
  if (!utf16) return std::nullopt;
  return utf16le_to_utf8(*utf16);
}

// Lines with their "\" continuations joined (hex values span lines).
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (auto line : text_lines(text)) {
    if (!current.empty()) line = base::trim_start(line);
    current += line;
    if (current.ends_with('\\') && current.find("=hex") != std::string::npos) {
      current.pop_back();
      continue;
    }
    out.push_back(std::move(current));
    current.clear();
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string last_component(std::string_view path) {
  const auto sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::optional<std::string> folder_part(std::string_view path) {
  const auto sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, sep));
}

bool status_completed(const RegKey& key) {
  auto it = key.values.find("status");
  if (it == key.values.end() || it->second.bytes.size() != 4) return false;
  const auto& b = it->second.bytes;
  auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  std::uint32_t v = 0;
  if (it->second.type == kRegDword) {
    v = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  } else if (it->second.type == kRegDwordBigEndian) {
    v = byte(3) | byte(2) << 8 | byte(1) << 16 | byte(0) << 24;
  } else {
    return false;
  }
  return v == 3;
}

ImportCandidate candidate_of(const RegKey& key, std::string url) {
  ImportCandidate c;
  c.url = std::move(url);
  const auto local_file = read_reg_string(key, "LocalFileName");
  if (local_file && !last_component(*local_file).empty()) {
    c.filename = last_component(*local_file);
  } else {
    c.filename = read_reg_string(key, "FileName");
  }
  c.dir = read_reg_string(key, "LocalPath");
  if (!c.dir && local_file) c.dir = folder_part(*local_file);
  c.referer = read_reg_string(key, "Referer");
  if (auto headers = read_reg_string(key, "CstmHdrs")) c.headers = parse_idm_headers(*headers);
  if (auto ua = read_reg_string(key, "UA")) c.headers.insert_or_assign("User-Agent", std::move(*ua));
  c.completed = status_completed(key);
  return c;
}

}  // namespace

RegistryHive RegistryHive::parse(std::string_view text) {
  RegistryHive hive;
  RegKey* current = nullptr;
  for (const auto& line : logical_lines(text)) {
    if (line.starts_with('[')) {
      current = nullptr;
      auto path = section_path(line);
      if (!path) continue;
      auto low = lower(*path);
      hive.written_.emplace(low, *path);
      current = &hive.keys_[low];
      continue;
    }
    if (current == nullptr) continue;
    std::string name;
    std::size_t at = 0;
    if (line.starts_with("@=")) {
      at = 2;
    } else if (line.starts_with('"')) {
      at = 1;
      auto utf16 = read_escaped(line, at, '"');
      if (!utf16 || at >= line.size() || line[at] != '=') continue;
      name = utf16le_to_utf8(*utf16);
      ++at;
    } else {
      continue;
    }
    if (auto value = parse_value(std::string_view(line).substr(at))) current->values.insert_or_assign(lower(name), std::move(*value));
  }
  return hive;
}

RegistryHive RegistryHive::load_user() {
  std::filesystem::path prefix;
  if (const char* wine = std::getenv("WINEPREFIX"); wine != nullptr && *wine != '\0') {
    prefix = wine;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    prefix = std::filesystem::path(home) / ".wine";
  } else {
    return {};
  }
  const auto text = platform::read_file(prefix / "user.reg");
  if (!text) return {};
  return parse(*text);
}

const RegKey* RegistryHive::key(std::string_view path) const {
  auto it = keys_.find(lower(path));
  return it == keys_.end() ? nullptr : &it->second;
}

std::optional<std::vector<std::string>> RegistryHive::subkey_names(std::string_view path) const {
  const auto prefix = lower(path) + "\\";
  bool exists = keys_.contains(lower(path));
  std::vector<std::string> names;
  for (auto it = written_.lower_bound(prefix); it != written_.end() && it->first.starts_with(prefix); ++it) {
    exists = true;
    const auto rest = std::string_view(it->second).substr(prefix.size());
    auto name = std::string(rest.substr(0, rest.find('\\')));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  if (!exists) return std::nullopt;
  return names;
}

std::optional<std::string> read_reg_string(const RegKey& key, std::string_view name) {
  auto it = key.values.find(lower(name));
  if (it == key.values.end()) return std::nullopt;
  const auto type = it->second.type;
  if (type != kRegSz && type != kRegExpandSz && type != kRegMultiSz) return std::nullopt;
  auto text = utf16le_to_utf8(it->second.bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (type == kRegMultiSz) std::replace(text.begin(), text.end(), '\0', '\n');
  if (text.empty()) return std::nullopt;
  return text;
}

std::map<std::string, std::string> parse_idm_headers(std::string_view text) {
  std::map<std::string, std::string> headers;
  for (auto line : text_lines(text)) {
    const auto sep = line.find(':');
    if (sep == std::string_view::npos) continue;
    auto name = std::string(base::trim(line.substr(0, sep)));
    auto value = std::string(base::trim(line.substr(sep + 1)));
    if (name.empty() || value.empty()) continue;
    const auto low = lower(name);
    if (low == "cookie" || low == "authorization" || low == "proxy-authorization") continue;
    headers.insert_or_assign(std::move(name), std::move(value));
  }
  return headers;
}

proto::Result<Candidates> read_idm_list(const RegistryHive& hive) {
  auto names = hive.subkey_names(kListKey);
  if (!names) return std::unexpected(proto::EngineError::import_format("IDM is not installed for this user"));
  std::sort(names->begin(), names->end());
  if (names->size() > kMaxEntries) names->resize(kMaxEntries);
  Candidates out;
  for (const auto& name : *names) {
    const auto* key = hive.key(std::string(kListKey) + "\\" + name);
    if (key == nullptr) continue;
    auto url = read_reg_string(*key, "Url0");
    if (!url) continue;
    out.push_back(candidate_of(*key, std::move(*url)));
  }
  return out;
}

}  // namespace orvane::core
