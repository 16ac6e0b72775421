#include "core/exchange/readers.hpp"

#include "base/unicode.hpp"

namespace orvane::core {
namespace {

using proto::EngineError;
using proto::ImportFormat;

std::string trimmed(std::string_view s) { return std::string(base::trim(s)); }

bool is_blank(std::string_view line) { return base::trim(line).empty(); }

// The extension of the path's file name, lower case: none for a name without a dot other than a
// leading one.
std::string extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return base::ascii_lower(name.substr(dot + 1));
}

std::optional<std::string> field_at(const std::vector<std::string>& row, std::optional<std::size_t> column) {
  if (!column || *column >= row.size()) return std::nullopt;
  auto value = trimmed(row[*column]);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::size_t> column_of(const std::vector<std::string>& names, std::string_view wanted) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == wanted) return i;
  }
  return std::nullopt;
}

std::optional<std::string> json_text(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// "name: value" with both trimmed; nothing without a colon.
std::optional<std::pair<std::string, std::string>> split_pair(std::string_view line, char at) {
  const auto sep = line.find(at);
  if (sep == std::string_view::npos) return std::nullopt;
  return std::pair{trimmed(line.substr(0, sep)), trimmed(line.substr(sep + 1))};
}

void apply_ef2_line(ImportCandidate& c, std::string_view line) {
  auto pair = split_pair(line, ':');
  if (!pair) return;
  const auto name = base::ascii_lower(pair->first);
  if (name == "cookie") {
    c.cookie = std::move(pair->second);
  } else if (name == "referer") {
    c.referer = std::move(pair->second);
  } else if (name == "filename") {
    c.filename = std::move(pair->second);
  } else if (name == "user-agent") {
    c.headers.insert_or_assign("User-Agent", std::move(pair->second));
  }
}

void apply_aria2_option(ImportCandidate& c, std::string_view line) {
  auto pair = split_pair(base::trim(line), '=');
  if (!pair) return;
  auto& [name, value] = *pair;
  if (name == "out") {
    c.filename = std::move(value);
  } else if (name == "dir") {
    c.dir = std::move(value);
  } else if (name == "referer") {
    c.referer = std::move(value);
  } else if (name == "header") {
    auto header = split_pair(value, ':');
    if (!header) return;
    if (base::ascii_iequals(header->first, "cookie")) {
      c.cookie = std::move(header->second);
    } else {
      c.headers.insert_or_assign(std::move(header->first), std::move(header->second));
    }
  }
}

ImportCandidate address_only(std::string url) {
  ImportCandidate c;
  c.url = std::move(url);
  return c;
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  std::size_t at = 0;
  for (;;) {
    const auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

ImportFormat detect_import_format(std::string_view path, std::string_view text) {
  const auto ext = extension_of(path);
  if (ext == "json") return ImportFormat::Json;
  if (ext == "ef2") return ImportFormat::Ef2;
  if (ext == "csv") return ImportFormat::Csv;
  const auto lines = text_lines(text);
  for (auto line : lines) {
    const auto t = base::trim(line);
    if (t.empty()) continue;
    if (t == "<") return ImportFormat::Ef2;
    if (t.starts_with('{') || t.starts_with('[')) return ImportFormat::Json;
    break;
  }
  for (auto line : lines) {
    if ((line.starts_with(' ') || line.starts_with('\t')) && line.find('=') != std::string_view::npos) {
      return ImportFormat::Aria2;
    }
  }
  return ImportFormat::Txt;
}

std::vector<std::string> parse_csv(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

Candidates read_txt_list(std::string_view text) {
  Candidates out;
  for (auto line : text_lines(text)) {
    const auto t = base::trim(line);
    if (t.empty() || t.starts_with('#')) continue;
    std::size_t at = 0;
    while (at < t.size()) {
      // Runs of non-space characters, with Unicode white space between them.
      std::size_t start = at;
      while (start < t.size()) {
        const auto s = base::decode_utf8(t, start);
        if (!base::is_unicode_space(s.code_point)) break;
        start += s.length;
      }
      std::size_t end = start;
      while (end < t.size()) {
        const auto s = base::decode_utf8(t, end);
        if (base::is_unicode_space(s.code_point)) break;
        end += s.length;
      }
      if (end > start) out.push_back(address_only(std::string(t.substr(start, end - start))));
      at = end;
    }
  }
  return out;
}

proto::Result<Candidates> read_csv_list(std::string_view text) {
  const auto lines = text_lines(text);
  std::size_t i = 0;
  while (i < lines.size() && is_blank(lines[i])) ++i;
  std::vector<std::string> names;
  if (i < lines.size()) {
    for (auto& name : parse_csv(lines[i])) names.push_back(base::ascii_lower(base::trim(name)));
  }
  const auto url = column_of(names, "url");
  if (!url) return std::unexpected(EngineError::import_format("the CSV has no \"url\" column"));
  const auto filename = column_of(names, "filename");
  const auto dir = column_of(names, "dir");
  Candidates out;
  for (++i; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    const auto row = parse_csv(lines[i]);
    ImportCandidate c;
    if (*url < row.size()) c.url = trimmed(row[*url]);
    c.filename = field_at(row, filename);
    c.dir = field_at(row, dir);
    out.push_back(std::move(c));
  }
  return out;
}

ImportCandidate import_item_from_json(const json::Value& element) {
  ImportCandidate c;
  if (element.is_string()) {
    c.url = element.get<std::string>();
  } else if (element.is_object()) {
    auto url = element.find("url");
    if (url != element.end() && url->is_string()) c.url = url->get<std::string>();
    c.filename = json_text(element, "filename");
    c.dir = json_text(element, "dir");
    c.referer = json_text(element, "referer");
  }
  return c;
}

proto::Result<Candidates> read_json_list(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(EngineError::import_format("not valid JSON"));
  const json::Value* list = &*value;
  if (value->is_object() && value->contains("downloads")) list = &(*value)["downloads"];
  if (!list->is_array()) return std::unexpected(EngineError::import_format("no list of downloads"));
  Candidates out;
  for (const auto& element : *list) out.push_back(import_item_from_json(element));
  return out;
}

Candidates read_ef2_list(std::string_view text) {
  Candidates out;
  std::optional<ImportCandidate> block;
  for (auto raw : text_lines(text)) {
    const auto line = base::trim(raw);
    if (line == "<") {
      block.emplace();
    } else if (line == ">") {
      if (block && !block->url.empty()) out.push_back(std::move(*block));
      block.reset();
    } else if (block && block->url.empty()) {
      block->url = std::string(line);
    } else if (block) {
      apply_ef2_line(*block, line);
    }
  }
  return out;
}

Candidates read_aria2_list(std::string_view text) {
  Candidates out;
  for (auto line : text_lines(text)) {
    const auto t = base::trim(line);
    if (t.empty() || t.starts_with('#')) continue;
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (!out.empty()) apply_aria2_option(out.back(), line);
      continue;
    }
    out.push_back(address_only(trimmed(line.substr(0, line.find('\t')))));
  }
  return out;
}

proto::Result<Candidates> read_list(ImportFormat format, std::string_view text) {
  switch (format) {
    case ImportFormat::Csv:
      return read_csv_list(text);
    case ImportFormat::Json:
      return read_json_list(text);
    case ImportFormat::Ef2:
      return read_ef2_list(text);
    case ImportFormat::Aria2:
      return read_aria2_list(text);
    default:
      return read_txt_list(text);
  }
}

}  // namespace orvane::core
