/*
 * Keeps a URL as one serialised string with offsets to its parts, so the component getters are
 * slices of that string. Parsing and editing share one route: a Record holds the parts separately,
 * and Access::build writes the string and all offsets anew. The setters copy the URL into a
 * Record, encode the new value into one field and rebuild, so offsets are never patched in place.
 * As a setter replaces the whole string, views taken earlier must not be used after it.
 */
#include "base/url.hpp"

#include <array>
#include <string>
#include <utility>

#include "base/url_detail.hpp"

namespace orvane::base {
namespace url_detail {
namespace {

struct SpecialScheme {
  std::string_view name;
  // Empty for "file", which is special but has no default port.
  std::optional<std::uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Compares exactly, so the scheme must already be in lower case.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

// Most sets extend a smaller one through recursion. The fragment set stands apart: it has '`' but
// not '#', which needs no escape once a fragment has begun.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control percent-encode set
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      // The range '[' to '^' also takes in the backslash and ']'.
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::component:
      // The range '$' to '&' includes '%', which no other set here has. Existing escapes are
      // therefore encoded again under `component`, "%20" becoming "%2520", and kept as they are
      // elsewhere.
      return in_set(c, EncodeSet::userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
  }
  return true;
}

// Trailing spaces of an opaque path are trimmed when parsed at the end of the input, so they
// go once nothing follows them, or "sc:a #x" without its fragment would not parse back.
void strip_trailing_spaces_from_opaque_path(Record& record) {
  if (!record.opaque_path || record.fragment || record.query) return;
  while (!record.opaque.empty() && record.opaque.back() == ' ') record.opaque.pop_back();
}

}  // namespace

bool is_special_scheme(std::string_view scheme) { return find_special(scheme) != nullptr; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const auto* s = find_special(scheme);
  return s ? s->port : std::nullopt;
}

void percent_encode(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    // Without the cast, bytes above 0x7F could be negative and index kHex wrongly.
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied unchanged. Output is not scanned again, so
    // "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Record Access::record(const Url& url) {
  Record r;
  r.scheme = std::string(url.scheme());
  r.username = std::string(url.username());
  r.password = std::string(url.password());
  // An empty host is kept apart from no host at all, because build() writes "//" for the first and
  // not for the second.
  if (url.has_host_) r.host = std::string(url.hostname());
  r.port = url.port_;
  r.opaque_path = url.opaque_path_;
  const std::string_view path = url.pathname();
  if (url.opaque_path_) {
    r.opaque = std::string(path);
  } else if (!path.empty()) {
    // A segment never holds '/', so the serialised path splits back into its segments.
    std::size_t start = 1;
    // Each '/' starts a segment, so "/a/" gives "a" and an empty one, and "/" gives a single empty
    // one. build() needs these to restore the trailing slash.
    for (;;) {
      const std::size_t slash = path.find('/', start);
      r.path.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  const std::size_t end = url.href_.size();
  if (url.query_begin_ != Url::kNone) {
    // The stored query leaves out its '?'. A lone '?' gives an empty but present query, which
    // build() writes back.
    r.query = std::string(url.view(url.query_begin_ + 1, url.fragment_begin_ != Url::kNone ? url.fragment_begin_ : end));
  }
  if (url.fragment_begin_ != Url::kNone) r.fragment = std::string(url.view(url.fragment_begin_ + 1, end));
  return r;
}

// Each offset is the string's length at that moment, so the order of appends and assignments must
// stay as it is.
Url Access::build(const Record& r) {
  Url url;
  std::string& out = url.href_;
  out = r.scheme;
  url.scheme_end_ = out.size();
  out += ':';
  if (r.host) {
    url.has_host_ = true;
    out += "//";
    out += r.username;
    url.username_end_ = out.size();
    if (!r.password.empty()) {
      out += ':';
      out += r.password;
    }
    // A password without a username still needs the '@', giving ":p@".
    if (!r.username.empty() || !r.password.empty()) out += '@';
    url.host_begin_ = out.size();
    out += *r.host;
    url.host_end_ = out.size();
    if (r.port) {
      out += ':';
      out += std::to_string(*r.port);
    }
  } else {
    // With no host the three marks coincide.
    url.username_end_ = url.host_begin_ = url.host_end_ = out.size();
    // Without "/." the path "//x" would read back as a host.
    if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) out += "/.";
  }
  // Taken after any "/.", so pathname() does not show that guard and record() does not pick it up;
  // build() adds it again when needed.
  url.path_begin_ = out.size();
  if (r.opaque_path) {
    out += r.opaque;
  } else {
    for (const auto& segment : r.path) {
      out += '/';
      out += segment;
    }
  }
  if (r.query) {
    url.query_begin_ = out.size();
    out += '?';
    out += *r.query;
  }
  if (r.fragment) {
    url.fragment_begin_ = out.size();
    out += '#';
    out += *r.fragment;
  }
  url.port_ = r.port;
  url.opaque_path_ = r.opaque_path;
  return url;
}

}  // namespace url_detail

using url_detail::Access;
using url_detail::EncodeSet;

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  std::optional<url_detail::Record> base_record;
  if (base) base_record = Access::record(*base);
  // The base goes in as a Record, or as null when there is none.
  auto record = url_detail::parse_record(input, base_record ? &*base_record : nullptr);
  if (!record) return std::nullopt;
  return Access::build(*record);
}

std::string_view Url::username() const {
  // Adding 3 steps over "://".
  return has_host_ ? view(scheme_end_ + 3, username_end_) : std::string_view();
}

std::string_view Url::password() const {
  // With credentials, '@' sits just before the host; a password follows a ':' after the user.
  if (!has_host_ || host_begin_ <= username_end_ + 1) return {};
  return view(username_end_ + 1, host_begin_ - 1);
}

// Runs up to the path and so includes ":port", which hostname() leaves out.
std::string_view Url::host() const { return has_host_ ? view(host_begin_, path_begin_) : std::string_view(); }

std::string_view Url::hostname() const { return has_host_ ? view(host_begin_, host_end_) : std::string_view(); }

std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  // Gives 0 for "file" and for schemes that are not special.
  return url_detail::default_port(scheme()).value_or(0);
}

std::size_t Url::path_end() const {
  if (query_begin_ != kNone) return query_begin_;
  if (fragment_begin_ != kNone) return fragment_begin_;
  return href_.size();
}

std::string_view Url::pathname() const { return view(path_begin_, path_end()); }

std::string_view Url::search() const {
  if (query_begin_ == kNone) return {};
  const std::size_t end = fragment_begin_ != kNone ? fragment_begin_ : href_.size();
  // A lone '?' reads as empty here although it stays in the string.
  return end - query_begin_ > 1 ? view(query_begin_, end) : std::string_view();
}

std::string_view Url::hash() const {
  if (fragment_begin_ == kNone || href_.size() - fragment_begin_ <= 1) return {};
  return view(fragment_begin_, href_.size());
}

bool Url::is_special() const { return url_detail::is_special_scheme(scheme()); }

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    return std::string(protocol()) + "//" + std::string(host());
  }
  if (s == "blob") {
    // A blob: URL's origin is that of the http(s) URL it wraps.
    const auto inner = parse(pathname());
    // The recursion goes one level only, since an http or https URL takes the branch above.
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
  }
  // Reached by "file", by schemes not named above and by a blob: URL that wraps anything but http
  // or https.
  return "null";
}

bool Url::set_username(std::string_view value) {
  // Without a non-empty host there is nowhere to write credentials, and "file" takes none. The URL
  // is then left unchanged.
  if (!has_host_ || hostname().empty() || scheme() == "file") return false;
  auto record = Access::record(*this);
  record.username.clear();
  // Encoding keeps the value from ending its own part: "a:b" is stored as "a%3Ab". An empty value
  // removes the username.
  url_detail::percent_encode(record.username, value, EncodeSet::userinfo);
  *this = Access::build(record);
  return true;
}

bool Url::set_password(std::string_view value) {
  if (!has_host_ || hostname().empty() || scheme() == "file") return false;
  auto record = Access::record(*this);
  record.password.clear();
  url_detail::percent_encode(record.password, value, EncodeSet::userinfo);
  *this = Access::build(record);
  return true;
}

void Url::set_search(std::string_view value) {
  auto record = Access::record(*this);
  // An empty value removes the query, while "?" alone leaves an empty one and its '?' in the
  // string.
  if (value.empty()) {
    record.query.reset();
    // Must follow the reset, because the helper does nothing while a query or fragment is present.
    url_detail::strip_trailing_spaces_from_opaque_path(record);
  } else {
    if (value.front() == '?') value.remove_prefix(1);
    record.query.emplace();
    // '#' is encoded in both sets, so the value cannot start a fragment. The apostrophe is encoded
    // for special schemes only.
    url_detail::percent_encode(*record.query, url_detail::strip_tabs_and_newlines(value),
                               is_special() ? EncodeSet::special_query : EncodeSet::query);
  }
  *this = Access::build(record);
}

void Url::set_hash(std::string_view value) {
  auto record = Access::record(*this);
  if (value.empty()) {
    record.fragment.reset();
    url_detail::strip_trailing_spaces_from_opaque_path(record);
  } else {
    // Only one leading '#' is dropped; further ones stay in the fragment unescaped.
    if (value.front() == '#') value.remove_prefix(1);
    record.fragment.emplace();
    url_detail::percent_encode(*record.fragment, url_detail::strip_tabs_and_newlines(value), EncodeSet::fragment);
  }
  *this = Access::build(record);
}

Url Url::without_credentials() const {
  if (!has_credentials()) return *this;
  auto record = Access::record(*this);
  record.username.clear();
  record.password.clear();
  return Access::build(record);
}

std::optional<Url> resolve(std::string_view input, std::string_view base) {
  const auto base_url = Url::parse(base);
  // The base must parse on its own, so a bad base fails even when `input` is a complete URL.
  if (!base_url) return std::nullopt;
  return Url::parse(input, &*base_url);
}

}  // namespace orvane::base
