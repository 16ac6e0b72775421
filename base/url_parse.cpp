// The basic URL parser of the WHATWG URL Standard: one method per state.
// It walks bytes, not code points: every state treats non-ASCII alike, and the UTF-8
// percent-encoding of a code point is the percent-encoding of its bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unicode/unistr.h>

#include "base/unicode.hpp"
#include "base/url_detail.hpp"

namespace orvane::base::url_detail {
namespace {

// Parses a URL string into a Record with a state machine fed one byte at a time. run() passes the
// byte at pointer_ to step(), which calls the method for state_; that method fills url_ or the
// shared buffer_, picks the next state, and run() then advances by one. A method whose byte the
// next state must see again calls back() first. A state that fills buffer_ empties it before
// handing over, except that file_host leaves a drive letter there for path. Returning false
// abandons the parse.
constexpr int kEof = -1;

// Takes the int from at(), so kEof and bytes from 0x80 up simply do not match.
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower_char(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The letter counts only when its segment ends right there: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

// Paths keep their escapes as typed, so the escaped spellings are compared as text; without them
// "/a/%2e%2E/b" would keep a segment that has to go.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Trims C0 controls and spaces at both ends, as the parser does before anything else.
std::string prepare_input(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  return strip_tabs_and_newlines(input);
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Good for one run(): that call moves url_ out, and nothing resets the state. `base_` is borrowed
// and must stay alive until run() returns.
class Parser {
 public:
  Parser(std::string_view input, const Record* base) : input_(prepare_input(input)), base_(base) {}

  std::optional<Record> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (;;) {
      if (!step(at(pointer_))) return std::nullopt;
      // Tested after the step, so the end of input gets a step of its own with kEof; that is when
      // a buffered host, port, segment or query is stored. A state that calls back() at the end
      // pulls pointer_ below size, so its successor sees kEof as well.
      if (pointer_ >= size) return std::move(url_);
      ++pointer_;
    }
  }

 private:
  int at(std::ptrdiff_t i) const {
    if (i < 0 || i >= static_cast<std::ptrdiff_t>(input_.size())) return kEof;
    // Going through unsigned char keeps the byte 0xFF at 255, distinct from kEof.
    return static_cast<unsigned char>(input_[static_cast<std::size_t>(i)]);
  }
  // The input after the current code point.
  bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }
  std::string_view from_pointer() const {
    return std::string_view(input_).substr(static_cast<std::size_t>(pointer_));
  }
  bool special() const { return special_; }
  // Keeps special_ in step with the scheme. Assigning url_.scheme directly would leave is_slash()
  // and the choice of query encoding working from a stale flag.
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }
  // EOF, '/', '?', '#', and '\' for special schemes: where an authority part ends.
  bool ends_authority(int c) const { return c == kEof || is_slash(c) || c == '?' || c == '#'; }
  void back() { --pointer_; }

  bool step(int c) {
    switch (state_) {
      case State::scheme_start: return scheme_start(c);
      case State::scheme: return scheme(c);
      case State::no_scheme: return no_scheme(c);
      case State::special_relative_or_authority: return special_relative_or_authority(c);
      case State::path_or_authority: return path_or_authority(c);
      case State::relative: return relative(c);
      case State::relative_slash: return relative_slash(c);
      case State::special_authority_slashes: return special_authority_slashes(c);
      case State::special_authority_ignore_slashes: return special_authority_ignore_slashes(c);
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file: return file(c);
      case State::file_slash: return file_slash(c);
      case State::file_host: return file_host(c);
      case State::path_start: return path_start(c);
      case State::path: return path(c);
      case State::opaque_path: return opaque_path(c);
      case State::query: return query(c);
      case State::fragment: return fragment(c);
    }
    return false;
  }

  // emplace() replaces a query copied from the base with an empty one. Empty is not the same as
  // absent: a bare "?" leaves the query present.
  void start_query() {
    url_.query.emplace();
    state_ = State::query;
  }
  void start_fragment() {
    url_.fragment.emplace();
    state_ = State::fragment;
  }

  void shorten_path() {
    auto& path = url_.path;
    // A drive letter is the root of a file path, so ".." below "C:" stays at "C:". On an empty
    // path, surplus ".." segments have no effect.
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  bool scheme_start(int c) {
    if (is_ascii_alpha(c)) {
      buffer_ += ascii_lower_char(c);
      state_ = State::scheme;
    } else {
      state_ = State::no_scheme;
      back();
    }
    return true;
  }

  bool scheme(int c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += ascii_lower_char(c);
      return true;
    }
    if (c != ':') {
      // Not a scheme after all: read the whole input as relative.
      buffer_.clear();
      state_ = State::no_scheme;
      // run() adds one after this step, so -1 restarts at the first byte. "a/b" gets here at its
      // '/', after 'a' was collected as a possible scheme.
      pointer_ = -1;
      return true;
    }
    set_scheme(std::exchange(buffer_, {}));
    if (url_.scheme == "file") {
      state_ = State::file;
    } else if (special() && base_ && base_->scheme == url_.scheme) {
      // With an https base, "https:x" is a relative reference although it names a scheme; the next
      // state checks whether "//" follows.
      state_ = State::special_relative_or_authority;
    } else if (special()) {
      state_ = State::special_authority_slashes;
    } else if (remaining_starts_with('/')) {
      state_ = State::path_or_authority;
      ++pointer_;
    } else {
      url_.opaque_path = true;
      state_ = State::opaque_path;
    }
    return true;
  }

  bool no_scheme(int c) {
    // A base such as "mailto:a@b" has no path segments to resolve against, so the input can only
    // put a new fragment on it.
    if (!base_ || (base_->opaque_path && c != '#')) return false;
    if (base_->opaque_path) {
      set_scheme(base_->scheme);
      url_.opaque_path = true;
      url_.opaque = base_->opaque;
      url_.query = base_->query;
      start_fragment();
    } else {
      state_ = base_->scheme == "file" ? State::file : State::relative;
      back();
    }
    return true;
  }

  bool special_relative_or_authority(int c) {
    if (c == '/' && remaining_starts_with('/')) {
      state_ = State::special_authority_ignore_slashes;
      ++pointer_;
    } else {
      state_ = State::relative;
      back();
    }
    return true;
  }

  bool path_or_authority(int c) {
    if (c == '/') {
      state_ = State::authority;
    } else {
      state_ = State::path;
      back();
    }
    return true;
  }

  bool relative(int c) {
    set_scheme(base_->scheme);
    if (is_slash(c)) {
      state_ = State::relative_slash;
      return true;
    }
    copy_authority_from_base();
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url_.query.reset();
      shorten_path();
      state_ = State::path;
      back();
    }
    return true;
  }

  bool relative_slash(int c) {
    if (special() && (c == '/' || c == '\\')) {
      state_ = State::special_authority_ignore_slashes;
    } else if (c == '/') {
      state_ = State::authority;
    } else {
      copy_authority_from_base();
      state_ = State::path;
      back();
    }
    return true;
  }

  bool special_authority_slashes(int c) {
    state_ = State::special_authority_ignore_slashes;
    if (c == '/' && remaining_starts_with('/')) {
      ++pointer_;
    } else {
      back();
    }
    return true;
  }

  bool special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::authority;
      back();
    }
    return true;
  }

  // Reads to the end of the authority before deciding what a ':' means, since "a:80" could start
  // credentials or be a host and port. The bytes after the last '@' are then handed back for
  // host(); the extra 1 in the subtraction offsets the step run() adds.
  bool authority(int c) {
    if (c == '@') {
      // Only the last '@' ends the credentials; earlier ones belong to them.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      // The first ':' splits user name from password, and the flag outlives this loop, so later
      // colons are password text. "a:b@c:d@h" gives the user name "a" and the password
      // "b%40c%3Ad".
      for (char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode(password_token_seen_ ? url_.password : url_.username, std::string_view(&b, 1),
                       EncodeSet::userinfo);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      // Read the host again from where the credentials ended.
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool host(int c) {
    // Within brackets a colon belongs to the IPv6 address, so in "[::1]:80" only the one after ']'
    // starts the port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;
      auto parsed = parse_host(buffer_, !special());
      if (!parsed) return false;
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::port;
    } else if (ends_authority(c)) {
      back();
      if (special() && buffer_.empty()) return false;
      auto parsed = parse_host(buffer_, !special());
      if (!parsed) return false;
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::path_start;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return true;
    }
    if (!ends_authority(c)) return false;
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (char d : buffer_) {
        value = value * 10 + static_cast<std::uint32_t>(d - '0');
        // Testing after each digit keeps value below 655360, so a long digit string cannot
        // overflow it. Leading zeros do not matter: "00080" is 80.
        if (value > 65535) return false;
      }
      const auto number = static_cast<std::uint16_t>(value);
      if (default_port(url_.scheme) == number) {
        url_.port.reset();
      } else {
        url_.port = number;
      }
      buffer_.clear();
    }
    state_ = State::path_start;
    back();
    return true;
  }

  bool file(int c) {
    set_scheme("file");
    // A file URL starts with an empty host, not a missing one, even when the input names none.
    url_.host.emplace();
    if (c == '/' || c == '\\') {
      state_ = State::file_slash;
      return true;
    }
    if (base_ && base_->scheme == "file") {
      url_.host = base_->host;
      url_.path = base_->path;
      url_.query = base_->query;
      if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        url_.query.reset();
        if (!starts_with_windows_drive_letter(from_pointer())) {
          shorten_path();
        } else {
          url_.path.clear();
        }
        state_ = State::path;
        back();
      }
      return true;
    }
    state_ = State::path;
    back();
    return true;
  }

  bool file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::file_host;
      return true;
    }
    if (base_ && base_->scheme == "file") {
      url_.host = base_->host;
      // "/x" against "file:///C:/y" stays on drive C:.
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
          is_normalized_windows_drive_letter(base_->path[0])) {
        url_.path.push_back(base_->path[0]);
      }
    }
    state_ = State::path;
    back();
    return true;
  }

  bool file_host(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return true;
    }
    back();
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x": the drive letter is the first segment, not a host; the buffer stays.
      state_ = State::path;
    } else if (buffer_.empty()) {
      url_.host.emplace();
      state_ = State::path_start;
    } else {
      auto parsed = parse_host(buffer_, false);
      if (!parsed) return false;
      if (*parsed == "localhost") parsed->clear();
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::path_start;
    }
    return true;
  }

  bool path_start(int c) {
    if (special()) {
      state_ = State::path;
      if (c != '/' && c != '\\') back();
    } else if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      state_ = State::path;
      if (c != '/') back();
    }
    return true;
  }

  bool path(int c) {
    const bool slash = is_slash(c);
    if (c != kEof && !slash && c != '?' && c != '#') {
      const char b = static_cast<char>(c);
      percent_encode(buffer_, std::string_view(&b, 1), EncodeSet::path);
      return true;
    }
    // A dot segment that ends the path leaves an empty segment to keep the trailing slash:
    // "/a/b/.." becomes "/a/", while "/a/b/../c" becomes "/a/c".
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) url_.path.emplace_back();
    } else {
      // Only the first segment can be a drive. "C|" is stored as "C:", the form shorten_path() and
      // file_slash() look for.
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      url_.path.push_back(buffer_);
    }
    buffer_.clear();
    if (c == '?') start_query();
    if (c == '#') start_fragment();
    return true;
  }

  bool opaque_path(int c) {
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      const char b = static_cast<char>(c);
      percent_encode(url_.opaque, std::string_view(&b, 1), EncodeSet::c0_control);
    }
    return true;
  }

  bool query(int c) {
    if (c != '#' && c != kEof) {
      buffer_ += static_cast<char>(c);
      return true;
    }
    // Special schemes use a wider set, which also escapes the apostrophe.
    percent_encode(*url_.query, buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
    buffer_.clear();
    if (c == '#') start_fragment();
    return true;
  }

  bool fragment(int c) {
    // No byte ends this state, so in "#a#b" the second '#' is part of the fragment.
    if (c != kEof) {
      const char b = static_cast<char>(c);
      percent_encode(*url_.fragment, std::string_view(&b, 1), EncodeSet::fragment);
    }
    return true;
  }

  std::string input_;
  const Record* base_;
  Record url_;
  State state_ = State::scheme_start;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  bool special_ = false;
  // Signed because it passes through -1: scheme() sets that to restart, and back() at the first
  // byte reaches it too, until run() adds one.
  std::ptrdiff_t pointer_ = 0;
};

}  // namespace

std::string strip_tabs_and_newlines(std::string_view input) {
  // Ill-formed UTF-8 becomes U+FFFD, as a browser's string conversion would have done.
  std::string wellformed;
  // Valid input skips the ICU round trip. After a conversion `input` views `wellformed`, so that
  // string must live outside this block.
  if (!is_valid_utf8(input)) {
    icu::UnicodeString::fromUTF8(input).toUTF8String(wellformed);
    input = wellformed;
  }
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    // These go wherever they stand, even inside the scheme, so "ht", a newline and "tp:" read as
    // "http:".
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::optional<Record> parse_record(std::string_view input, const Record* base) {
  return Parser(input, base).run();
}

}  // namespace orvane::base::url_detail
