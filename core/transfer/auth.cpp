/*
 * Answers HTTP 401 responses with Basic or Digest credentials. `send_with_auth` drives the
 * exchange: `authorization_header` adds the answer to each outgoing request, and a 401 goes to
 * `parse_www_authenticate`, whose stored challenge shapes the next attempt. Challenge and nonce
 * count are shared state behind `mutex_`, so connections using the same `HttpAuth` draw their
 * counts from one sequence. Digest is looked for before Basic, and credentials go only to the
 * origin the login belongs to.
 */
#include "core/transfer/auth.hpp"

#include <array>
#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/transfer/headers.hpp"

namespace orvane::core::transfer {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The characters of an HTTP token: visible ASCII without the separators, so a token ends at a
// space, comma, equals sign or quote.
bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

void skip_space(std::string_view& s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
}

// Cuts the token off the front of `s`. The result is empty, and `s` unchanged, when the first
// character can't be part of one; callers treat that as malformed. The view points into the
// caller's text.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted-string after its opening quote; none when it never closes.
std::optional<std::string> take_quoted(std::string_view& s) {
  std::string out;
  while (!s.empty()) {
    const char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return out;
    // A backslash makes the next character literal, so an escaped quote doesn't end the string. A
    // backslash at the very end leaves the string unclosed.
    if (c == '\\') {
      if (s.empty()) return std::nullopt;
      out += s.front();
      s.remove_prefix(1);
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Compares only the leading characters, ignoring case, and gives what follows the name, spaces
// included. Whether the name really ends there is for the caller to check.
std::optional<std::string_view> scheme_rest(std::string_view value, std::string_view scheme) {
  value = base::trim_start(value);
  if (value.size() < scheme.size() || !base::ascii_iequals(value.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  return value.substr(scheme.size());
}

bool begins_with_scheme(std::string_view value, std::string_view scheme) {
  return scheme_rest(value, scheme).has_value();
}

// Splits off the session variant first: "MD5-sess" sets `session` and leaves "md5" after the 5
// characters of the suffix go. A missing algorithm means MD5, and an unknown one gives null, which
// ends in no answer.
const EVP_MD* digest_algorithm(std::string_view name, bool& session) {
  std::string lower = base::ascii_lower(name);
  session = lower.ends_with("-sess");
  if (session) lower.resize(lower.size() - 5);
  if (lower.empty() || lower == "md5") return EVP_md5();
  if (lower == "sha-256") return EVP_sha256();
  if (lower == "sha-512-256") return EVP_sha512_256();
  return nullptr;
}

std::optional<std::string> hex_digest(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) return std::nullopt;
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(out.data()), length));
}

// Gives an empty string when the random generator fails; `digest_value` then gives up rather than
// send a predictable value.
std::string random_cnonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The nonce count as eight hexadecimal digits.
std::string nonce_count(std::uint32_t count) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text(8, '0');
  // Fills from the last digit backwards, four bits at a time: 26 is 0x1a and gives "0000001a".
  for (int i = 7; i >= 0; --i, count >>= 4) text[static_cast<std::size_t>(i)] = kDigits[count & 0xf];
  return text;
}

// The reverse of `take_quoted`: quotes and backslashes get a backslash, so a user name containing
// them can't end the parameter early.
std::string quote_param(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Reads the parameters of one Digest challenge. Malformed text, or a missing realm or nonce, gives
// none. Unknown parameters are parsed and dropped; when a name repeats, the last value wins,
// except for `qop`, whose options add up.
std::optional<DigestChallenge> parse_digest_challenge(std::string_view value) {
  auto rest = scheme_rest(value, "digest");
  // Rejects a longer scheme name that merely starts with "digest".
  if (!rest || (!rest->empty() && !is_space(rest->front()))) return std::nullopt;
  std::string_view s = *rest;
  DigestChallenge challenge;
  bool has_realm = false;
  bool has_nonce = false;
  for (;;) {
    skip_space(s);
    // Empty list elements are allowed, so stray commas are skipped before each name.
    while (!s.empty() && s.front() == ',') {
      s.remove_prefix(1);
      skip_space(s);
    }
    if (s.empty()) break;
    auto before = s;
    const auto name = base::ascii_lower(take_token(s));
    if (name.empty()) return std::nullopt;
    skip_space(s);
    // In `Digest realm="a", nonce="b", Basic realm="c"` the name "basic" is followed by `r`, not
    // `=`, so the loop ends with realm "a" kept.
    if (s.empty() || s.front() != '=') {
      // The start of another challenge in the same value: this one ends here.
      s = before;
      break;
    }
    s.remove_prefix(1);
    skip_space(s);
    std::string param;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      auto text = take_quoted(s);
      if (!text) return std::nullopt;
      param = std::move(*text);
    } else {
      param = std::string(take_token(s));
      // Only a quoted value may be empty.
      if (param.empty()) return std::nullopt;
    }
    skip_space(s);
    if (!s.empty() && s.front() != ',') return std::nullopt;
    if (name == "realm") {
      challenge.realm = std::move(param);
      has_realm = true;
    } else if (name == "nonce") {
      challenge.nonce = std::move(param);
      has_nonce = true;
    } else if (name == "opaque") {
      challenge.opaque = std::move(param);
    } else if (name == "stale") {
      challenge.stale = base::ascii_iequals(param, "true");
    } else if (name == "algorithm") {
      challenge.algorithm = std::move(param);
    } else if (name == "qop") {
      // The options arrive as one comma-separated text: "auth, auth-int" becomes two lower-case
      // entries, which `digest_value` searches for "auth".
      std::string_view options = param;
      while (!options.empty()) {
        const auto comma = options.find(',');
        const auto option = base::trim(options.substr(0, comma));
        if (!option.empty()) challenge.qop.push_back(base::ascii_lower(option));
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
      }
    } else if (name == "charset") {
      challenge.charset = std::move(param);
    } else if (name == "userhash") {
      challenge.userhash = base::ascii_iequals(param, "true");
    } else if (name == "domain") {
      challenge.domain = std::move(param);
    }
  }
  // The flags tell a missing realm or nonce from an empty one, which is accepted.
  if (!has_realm || !has_nonce) return std::nullopt;
  return challenge;
}

// Only the first Digest challenge counts, the same one `parse_www_authenticate` would take. Stale
// means the server refused the nonce, not the password.
bool offers_stale_nonce(const std::vector<net::Header>& headers) {
  for (const auto value : text_headers(headers, "WWW-Authenticate")) {
    if (!begins_with_scheme(value, "digest")) continue;
    auto challenge = parse_digest_challenge(value);
    return challenge && challenge->stale;
  }
  return false;
}

HttpAuth::HttpAuth(std::optional<SiteLogin> login, std::string_view address)
    : login_(std::move(login)), address_(address), cnonce_(&random_cnonce) {}

bool HttpAuth::applies_to(std::string_view address) const { return login_ && same_origin(address_, address); }

// Without the login's consent to cleartext, the address must parse and must not be plain http.
bool HttpAuth::basic_allowed() const {
  if (!login_) return false;
  if (login_->cleartext) return true;
  const auto url = base::Url::parse(address_);
  return url && url->scheme() != "http";
}

// Stores the challenge to answer and returns true when there is one, which tells `send_with_auth`
// that another attempt is worthwhile.
bool HttpAuth::parse_www_authenticate(const std::vector<net::Header>& headers) {
  const auto values = text_headers(headers, "WWW-Authenticate");
  for (const auto value : values) {
    if (!begins_with_scheme(value, "digest")) continue;
    auto challenge = parse_digest_challenge(value);
    // An unreadable Digest challenge ends the search for Digest but still leaves Basic to be tried
    // below.
    if (!challenge) break;
    std::lock_guard lock(mutex_);
    auto* held = std::get_if<Digest>(&challenge_);
    const bool same_nonce = held != nullptr && held->challenge.nonce == challenge->nonce &&
                            held->challenge.realm == challenge->realm &&
                            base::ascii_iequals(held->challenge.algorithm, challenge->algorithm);
    // A repeated challenge with the same nonce must not restart the count, since the server may
    // reject a count it has already seen. With 3 used, the next answer carries 00000004; a new
    // nonce starts again at 00000001.
    const std::uint32_t count = same_nonce ? held->count : 0;
    challenge_ = Digest{std::move(*challenge), count};
    return true;
  }
  // Basic shows the password to anyone on the path of plain http: only when the login allows it.
  if (!basic_allowed()) return false;
  for (const auto value : values) {
    if (!begins_with_scheme(value, "basic")) continue;
    std::lock_guard lock(mutex_);
    challenge_ = Basic{};
    return true;
  }
  return false;
}

// Builds the Digest header value, or none when the challenge can't be answered. It reads the
// shared count without changing it, so the caller must hold `mutex_` and raise the count
// afterwards.
std::optional<std::string> HttpAuth::digest_value(const Digest& digest, const net::HttpRequest& request) {
  const auto& c = digest.challenge;
  auto url = base::Url::parse(request.url);
  if (!url) return std::nullopt;
  bool session = false;
  const EVP_MD* md = digest_algorithm(c.algorithm, session);
  if (md == nullptr) return std::nullopt;
  const bool has_qop = !c.qop.empty();
  // Only "auth" is implemented: a server offering just "auth-int", which also covers the body,
  // gets no answer.
  if (has_qop && std::find(c.qop.begin(), c.qop.end(), "auth") == c.qop.end()) return std::nullopt;
  // The session variant hashes the cnonce into the key, but the cnonce is sent only along with
  // `qop`; without it the server could not repeat the calculation.
  if (session && !has_qop) return std::nullopt;

  // The same text goes into the hash and into the `uri` parameter; if they differed, the server's
  // result would not match.
  std::string uri(url->pathname());
  if (auto query = url->search(); !query.empty()) uri += query;
  const std::string cnonce = cnonce_();
  if (cnonce.empty()) return std::nullopt;
  const std::string nc = nonce_count(digest.count + 1);

  auto ha1 = hex_digest(md, login_->username + ":" + c.realm + ":" + login_->password);
  if (ha1 && session) ha1 = hex_digest(md, *ha1 + ":" + c.nonce + ":" + cnonce);
  const auto ha2 = hex_digest(md, request.method + ":" + uri);
  if (!ha1 || !ha2) return std::nullopt;
  // Without `qop` the older form applies, which leaves out the nonce count and the cnonce.
  const auto response = has_qop ? hex_digest(md, *ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":auth:" + *ha2)
                                : hex_digest(md, *ha1 + ":" + c.nonce + ":" + *ha2);
  if (!response) return std::nullopt;
  std::string username = login_->username;
  // Only the name shown in the header is hashed; `ha1` above was made from the plain user name.
  if (c.userhash) {
    auto hashed = hex_digest(md, login_->username + ":" + c.realm);
    if (!hashed) return std::nullopt;
    username = std::move(*hashed);
  }

  std::string value = "Digest username=" + quote_param(username) + ", realm=" + quote_param(c.realm) +
                      ", nonce=" + quote_param(c.nonce) + ", uri=" + quote_param(uri) + ", response=" + quote_param(*response);
  // `algorithm`, `qop` and `nc` go unquoted, as the Digest scheme prescribes, and `algorithm`
  // keeps the server's own spelling.
  if (!c.algorithm.empty()) value += ", algorithm=" + c.algorithm;
  if (c.opaque) value += ", opaque=" + quote_param(*c.opaque);
  if (has_qop) value += ", qop=auth, nc=" + nc + ", cnonce=" + quote_param(cnonce);
  if (c.userhash) value += ", userhash=true";
  return value;
}

net::HttpRequest HttpAuth::authorization_header(net::HttpRequest request) {
  if (!applies_to(request.url)) return request;
  std::optional<std::string> value;
  {
    // Held while the answer is computed, so two connections never use the same count.
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<Basic>(challenge_)) {
      value = "Basic " + base::base64_encode(login_->username + ":" + login_->password);
    } else if (auto* digest = std::get_if<Digest>(&challenge_)) {
      value = digest_value(*digest, request);
      // A count is used up only when an answer was actually made.
      if (value) ++digest->count;
    }
  }
  if (!value || !is_visible_text(*value)) return request;
  request.headers.push_back({"Authorization", std::move(*value)});
  return request;
}

// Sends at most three times: the first request, one answer to a 401, and one more if that answer
// failed only because its nonce was stale. Any other outcome goes back to the caller as it is,
// including a 401 that can't be answered.
boost::asio::awaitable<proto::Result<net::HttpResponse>> send_with_auth(const net::HttpClient& client,
                                                                         const RequestBuilder& build,
                                                                         HttpAuth& auth,
                                                                         const CancellationToken& token) {
  bool stale_retried = false;
  for (int sent = 1;; ++sent) {
    // The request is moved into `send`, so every attempt needs a freshly built one; its address is
    // copied out first for the origin check.
    auto request = auth.authorization_header(build());
    const std::string address = request.url;
    auto response = co_await client.send(std::move(request), token);
    if (!response || response->status() != 401) co_return response;
    // A redirect may have led elsewhere: only the login's own host gets an answer.
    if (!auth.applies_to(address) || !auth.applies_to(response->effective_url())) co_return response;
    // From the second 401 on, the credentials count as refused unless the server calls the nonce
    // stale, and that excuse is accepted once.
    if (sent >= 2) {
      if (stale_retried || !offers_stale_nonce(response->headers())) co_return response;
      stale_retried = true;
    }
    if (!auth.parse_www_authenticate(response->headers())) co_return response;
  }
}

}  // namespace orvane::core::transfer
