#pragma once
// Shared by the fuzz targets: the input as text, and a check that stops the run with a message when
// a property of the parser under test does not hold (libFuzzer then saves the input).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace orvane::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// Splits the input at its first NUL byte: two texts for targets that take two (an address and its
// base, a header value and a time). Without a NUL the second is empty.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view in) {
  const auto nul = in.find('\0');
  if (nul == std::string_view::npos) return {in, {}};
  return {in.substr(0, nul), in.substr(nul + 1)};
}

}  // namespace orvane::fuzz

#define ORVANE_FUZZ_REQUIRE(cond) ::orvane::fuzz::require((cond), #cond)
