// The Digest challenge of a 401, then the answer computed from it. The input is one
// WWW-Authenticate value. An accepted challenge, written back with every parameter quoted, must
// read to the same challenge; answering it must not fail, whatever algorithm, qop or charset it
// names.

#include <string>
#include <vector>

#include "core/transfer/auth.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace orvane;
using core::transfer::DigestChallenge;

std::string quote_param(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string written(const DigestChallenge& c) {
  std::string out = "Digest realm=" + quote_param(c.realm) + ", nonce=" + quote_param(c.nonce);
  if (c.opaque) out += ", opaque=" + quote_param(*c.opaque);
  if (c.stale) out += ", stale=true";
  if (!c.algorithm.empty()) out += ", algorithm=" + quote_param(c.algorithm);
  if (!c.qop.empty()) {
    std::string options;
    for (const auto& q : c.qop) options += (options.empty() ? "" : ",") + q;
    out += ", qop=" + quote_param(options);
  }
  if (c.charset) out += ", charset=" + quote_param(*c.charset);
  if (c.userhash) out += ", userhash=true";
  if (c.domain) out += ", domain=" + quote_param(*c.domain);
  return out;
}

bool same(const DigestChallenge& a, const DigestChallenge& b) {
  return a.realm == b.realm && a.nonce == b.nonce && a.opaque == b.opaque && a.stale == b.stale &&
         a.algorithm == b.algorithm && a.qop == b.qop && a.charset == b.charset && a.userhash == b.userhash &&
         a.domain == b.domain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(fuzz::text(data, size));
  if (const auto challenge = core::transfer::parse_digest_challenge(value)) {
    // A qop option with blanks inside or an empty one cannot be written back as it was read.
    bool plain_qop = true;
    for (const auto& q : challenge->qop) plain_qop = plain_qop && q.find_first_of(", \t") == std::string::npos;
    if (plain_qop) {
      const auto again = core::transfer::parse_digest_challenge(written(*challenge));
      ORVANE_FUZZ_REQUIRE(again && same(*again, *challenge));
    }
  }

  const std::vector<core::net::Header> headers{{"WWW-Authenticate", value}};
  (void)core::transfer::offers_stale_nonce(headers);
  core::transfer::HttpAuth auth(core::SiteLogin{"user", "pa:ss"}, "http://h.test/file");
  auth.set_cnonce_source([] { return std::string("0a4f113b"); });
  if (auth.parse_www_authenticate(headers)) {
    core::net::HttpRequest request;
    request.url = "http://h.test/file?x=1";
    for (int i = 0; i < 2; ++i) request = auth.authorization_header(std::move(request));
  }
  return 0;
}
