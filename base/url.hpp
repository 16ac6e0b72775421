#pragma once
// URLs as the WHATWG URL Standard parses and serialises them, so every program of the system
// agrees with browsers on what an address means. Host names go through IDNA (UTS #46) in ICU.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::base {

namespace url_detail {
struct Record;
struct Access;
}  // namespace url_detail

// A parsed URL. It holds its serialisation and the offsets of its components, so the
// accessors are views into `href()`.
class Url {
 public:
  // Parses `input` (UTF-8; ill-formed sequences read as U+FFFD) against `base`, or fails.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  std::string_view protocol() const { return view(0, scheme_end_ + 1); }  // "https:"
  std::string_view scheme() const { return view(0, scheme_end_); }        // "https"
  std::string_view username() const;
  std::string_view password() const;
  std::string_view host() const;      // hostname plus ":port" when a port is set
  std::string_view hostname() const;  // IPv6 addresses keep their brackets
  std::optional<std::uint16_t> port() const { return port_; }  // only a non-default port
  std::uint16_t port_or_default() const;                       // 0 when the scheme has none
  std::string_view pathname() const;
  std::string_view search() const;  // "?q", or "" when the query is absent or empty
  std::string_view hash() const;    // "#f", or "" when the fragment is absent or empty
  std::string origin() const;       // "null" for opaque origins
  bool is_special() const;
  bool is_web() const { return scheme() == "http" || scheme() == "https"; }
  bool has_opaque_path() const { return opaque_path_; }
  bool has_credentials() const { return !username().empty() || !password().empty(); }

  // Setters as the URL Standard's attribute setters behave. The credential setters do
  // nothing and return false where a URL cannot carry credentials (no host, empty host, file:).
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  void set_search(std::string_view value);  // "" removes the query
  void set_hash(std::string_view value);    // "" removes the fragment
  Url without_credentials() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct url_detail::Access;
  static constexpr std::size_t kNone = std::string::npos;

  Url() = default;
  std::string_view view(std::size_t begin, std::size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }
  std::size_t path_end() const;

  std::string href_;
  // Layout: scheme ":" ["//" [user [":" pass] "@"] host [":" port]] ["/."] path ["?" q] ["#" f]
  std::size_t scheme_end_ = 0;    // the ':' after the scheme
  std::size_t username_end_ = 0;  // end of the user name (credentials only)
  std::size_t host_begin_ = 0;    // after "//" and any "@"
  std::size_t host_end_ = 0;      // end of the hostname
  std::size_t path_begin_ = 0;
  std::size_t query_begin_ = kNone;     // the '?'
  std::size_t fragment_begin_ = kNone;  // the '#'
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool opaque_path_ = false;
};

// Parses `input` against the address `base`; fails when either does not parse.
std::optional<Url> resolve(std::string_view input, std::string_view base);

// An absolute http: or https: address.
inline bool is_web_address(std::string_view text) {
  const auto url = Url::parse(text);
  return url && url->is_web();
}

}  // namespace orvane::base
