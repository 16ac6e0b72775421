// The URL parser on any text, alone and against a base (the input split at its first NUL: the
// address, then the base). A parsed address must read back from its own serialisation to the same
// address, and its parts must be views that put the serialisation back together.

#include "base/url.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using orvane::base::Url;

void check(const Url& url) {
  const auto again = Url::parse(url.href());
  ORVANE_FUZZ_REQUIRE(again.has_value());
  ORVANE_FUZZ_REQUIRE(again->href() == url.href());
  ORVANE_FUZZ_REQUIRE(url.href().starts_with(url.protocol()));
  ORVANE_FUZZ_REQUIRE(url.href().ends_with(url.hash()));
  const Url bare = url.without_credentials();
  ORVANE_FUZZ_REQUIRE(!bare.has_credentials());
  ORVANE_FUZZ_REQUIRE(bare.host() == url.host() && bare.pathname() == url.pathname());
  (void)url.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [input, base_text] = orvane::fuzz::split_at_nul(orvane::fuzz::text(data, size));
  if (const auto alone = Url::parse(input)) check(*alone);
  const auto base = Url::parse(base_text);
  if (!base) return 0;
  check(*base);
  if (const auto resolved = Url::parse(input, &*base)) {
    check(*resolved);
    ORVANE_FUZZ_REQUIRE(orvane::base::resolve(input, base->href()) == resolved);
  }
  return 0;
}
