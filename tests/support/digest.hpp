#pragma once
// The server side of HTTP Digest logins in tests: the parameters of an answer and the MD5 response
// a server expects (qop=auth).

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/hex.hpp"

namespace orvane::test {

inline std::string md5_hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_md5(), nullptr);
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(out.data()), n));
}

// The parameters of a "Digest ..." credentials value.
inline std::map<std::string, std::string> digest_params(std::string value) {
  std::map<std::string, std::string> params;
  std::string_view s(value);
  s.remove_prefix(std::min<std::size_t>(7, s.size()));
  while (!s.empty()) {
    while (!s.empty() && (s.front() == ' ' || s.front() == ',')) s.remove_prefix(1);
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(s.substr(0, eq));
    s.remove_prefix(eq + 1);
    std::string v;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      while (!s.empty() && s.front() != '"') {
        if (s.front() == '\\') s.remove_prefix(1);
        v += s.front();
        s.remove_prefix(1);
      }
      s.remove_prefix(1);
    } else {
      const auto end = s.find(',');
      v = std::string(s.substr(0, end));
      s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    params[name] = v;
  }
  return params;
}

// Whether a "Digest ..." answer to `method` logs in `user` with `password` for the nonce it names,
// in `realm` (MD5, qop=auth).
inline bool digest_answer_fits(const std::string& value, const std::string& method, const std::string& user,
                               const std::string& realm, const std::string& password) {
  if (!value.starts_with("Digest ")) return false;
  auto p = digest_params(value);
  if (p["username"] != user || p["realm"] != realm) return false;
  const auto ha1 = md5_hex(user + ":" + realm + ":" + password);
  const auto ha2 = md5_hex(method + ":" + p["uri"]);
  return p["response"] == md5_hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
}

}  // namespace orvane::test
