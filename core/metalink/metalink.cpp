/*
 * Turns Metalink XML into download entries, each with a name, ranked addresses and an optional
 * checksum. `import_metalink` checks the document and its root, then hands each "file" element to
 * `read_file`, which gathers addresses and hashes through the same tree walk. Elements are matched
 * by local name, so a prefix makes no difference; the root's namespace decides only which
 * attribute ranks the addresses. A file left with no usable address is dropped, and the import
 * fails when no file remains.
 */
#include "core/metalink/metalink.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <pugixml.hpp>

#include "base/unicode.hpp"
#include "core/names/filename.hpp"

namespace orvane::core {
namespace {

constexpr std::string_view kMetalink4Namespace = "urn:ietf:params:xml:ns:metalink";
// Sort key of a version 4 address whose priority is missing or unreadable: priorities 1, none, 5
// come out as 1, 5, none.
constexpr std::int64_t kNoPriority = 999999;
// Strongest first. The spelling is the one `metalink_hashes` produces, lower case without hyphens,
// so "SHA-256" matches "sha256"; a type not listed here is never chosen.
constexpr std::array<std::string_view, 4> kHashPreference{"sha512", "sha256", "sha1", "md5"};

std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view prefix_of(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The namespace of the root's own name, from the declarations on the root itself.
std::string_view root_namespace(const pugi::xml_node& root) {
  // A root named "m:metalink" is looked up under "xmlns:m", an unprefixed one under "xmlns". The
  // returned view points into the document, which must outlive it.
  const auto prefix = prefix_of(root);
  const std::string attribute = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  return root.attribute(attribute.c_str()).value();
}

// Every element of that local name below `top`, at any depth, in document order. Walked without
// recursion: a deeply nested document must not exhaust the stack.
template <class F>
void each_below(const pugi::xml_node& top, std::string_view name, F&& f) {
  // Child first, then next sibling, else up to an ancestor that has one. Matches are descended
  // into as well, so a "file" nested in another is also reported.
  auto node = top.first_child();
  while (node) {
    if (node.type() == pugi::node_element && local_name(node) == name) f(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    // Tested before stepping sideways: moving on from `top` would walk into its siblings and give
    // one file the addresses of the next.
    if (node == top) break;
    node = node.next_sibling();
  }
}

// The text of an element: its character data and CDATA children.
std::string element_text(const pugi::xml_node& node) {
  std::string text;
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

bool usable_scheme(std::string_view address) {
  static constexpr std::array<std::string_view, 3> kSchemes{"http://", "https://", "ftp://"};
  return std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view s) {
    return address.size() >= s.size() && base::ascii_iequals(address.substr(0, s.size()), s);
  });
}

std::vector<std::pair<std::int64_t, std::string>> metalink_urls(const pugi::xml_node& file, bool v4) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  each_below(file, "url", [&](const pugi::xml_node& url) {
    const auto text = element_text(url);
    if (text.empty()) return;
    const auto address = base::trim(text);
    if (!usable_scheme(address)) return;
    // Smaller keys sort first in both versions. In version 3 a preference of 100 becomes -100 and
    // a missing one stays 0, behind the positive preferences.
    std::int64_t key = 0;
    if (v4) {
      key = metalink_number(url.attribute("priority").value()).value_or(kNoPriority);
    } else if (auto preference = metalink_number(url.attribute("preference").value())) {
      // Negated so that a higher preference comes first; the smallest value has no positive twin.
      key = *preference == INT64_MIN ? INT64_MAX : -*preference;
    }
    out.emplace_back(key, std::string(address));
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> metalink_hashes(const pugi::xml_node& file) {
  std::vector<std::pair<std::string, std::string>> out;
  each_below(file, "hash", [&](const pugi::xml_node& hash) {
    // Hashes inside "pieces" cover single chunks, so none may stand as the whole file's checksum.
    if (local_name(hash.parent()) == "pieces") return;
    const auto type_attr = hash.attribute("type");
    if (!type_attr) return;
    std::string type = base::ascii_lower(type_attr.value());
    std::erase(type, '-');
    const auto text = element_text(hash);
    if (text.empty()) return;
    std::string value = base::ascii_lower(base::trim(text));
    const bool hex = std::all_of(value.begin(), value.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex) return;
    out.emplace_back(std::move(type), std::move(value));
  });
  return out;
}

std::optional<std::string> strongest_checksum(const std::vector<std::pair<std::string, std::string>>& hashes) {
  // The kinds form the outer loop so that strength beats document order: an md5 listed before a
  // sha256 still loses to it. Among hashes of one type the first listed wins.
  for (const auto kind : kHashPreference) {
    for (const auto& [type, value] : hashes) {
      if (type == kind) return type + ":" + value;
    }
  }
  return std::nullopt;
}

std::string file_name(std::string_view attribute) {
  // Both separators count on every platform: "a/b\c.iso" gives "c.iso". A missing attribute or a
  // trailing slash leaves an empty name, which `sanitize_filename` turns into "download".
  const auto cut = attribute.find_last_of("/\\");
  if (cut != std::string_view::npos) attribute.remove_prefix(cut + 1);
  return sanitize_filename(attribute);
}

std::optional<MetalinkFile> read_file(const pugi::xml_node& file, bool v4) {
  MetalinkFile out;
  out.name = file_name(file.attribute("name").value());
  out.checksum = strongest_checksum(metalink_hashes(file));
  auto urls = metalink_urls(file, v4);
  // Stable, so addresses with equal keys keep document order. Sorting comes before the duplicate
  // check below, which lets a repeated address keep its best rank.
  std::stable_sort(urls.begin(), urls.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, address] : urls) {
    if (std::find(out.urls.begin(), out.urls.end(), address) == out.urls.end()) out.urls.push_back(std::move(address));
  }
  if (out.urls.empty()) return std::nullopt;
  return out;
}

proto::EngineError not_metalink(std::string_view why) {
  return proto::EngineError::invalid("not a Metalink file: " + std::string(why));
}

}  // namespace

std::optional<std::int64_t> metalink_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  // One sign at most is taken, so "+-5" fails the digit check. `std::from_chars` accepts no "+",
  // which is why only a minus is put back.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Read with the sign in place, so that the smallest value is reachable and overflow is seen.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

proto::Result<std::vector<MetalinkFile>> import_metalink(std::string_view text) {
  pugi::xml_document doc;
  // The declaration is parsed only to be refused: pugixml would otherwise skip it silently.
  const auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed) return std::unexpected(not_metalink(parsed.description()));
  for (auto node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype) return std::unexpected(not_metalink("a document type declaration is not allowed"));
  }
  const auto root = doc.document_element();
  if (!root || local_name(root) != "metalink") return std::unexpected(proto::EngineError::invalid("not a Metalink file"));
  // Any other namespace, or none, is read by the version 3 rules.
  const bool v4 = root_namespace(root) == kMetalink4Namespace;

  std::vector<MetalinkFile> files;
  each_below(root, "file", [&](const pugi::xml_node& file) {
    if (auto read = read_file(file, v4)) files.push_back(std::move(*read));
  });
  if (files.empty()) return std::unexpected(proto::EngineError::invalid("the Metalink file lists no downloadable file"));
  return files;
}

}  // namespace orvane::core
