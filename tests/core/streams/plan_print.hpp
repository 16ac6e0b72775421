#pragma once
// What the stream tests share: the addresses the readers resolve against, readable failure output
// for plan records, and one text for any reader's outcome.

#include <ostream>
#include <string>

#include "base/hex.hpp"
#include "base/url.hpp"
#include "core/streams/plan.hpp"
#include "proto/error.hpp"

namespace orvane::core::streams {

inline void PrintTo(const ByteRange& r, std::ostream* os) { *os << "(" << r.offset << ", " << r.length << ")"; }

inline void PrintTo(const StreamSegment& s, std::ostream* os) {
  *os << "{" << s.url;
  if (s.range) *os << " range(" << s.range->offset << ", " << s.range->length << ")";
  if (s.key) {
    *os << " key " << s.key->url << " iv "
        << base::hex_lower(std::string_view(reinterpret_cast<const char*>(s.key->iv.data()), s.key->iv.size()));
  }
  *os << "}";
}

}  // namespace orvane::core::streams

namespace orvane::test {

inline base::Url test_url(std::string_view text) { return *base::Url::parse(text); }

// "ok", or the error as a user would read it: the message of an `Invalid`, else the code.
template <class T>
std::string outcome(const proto::Result<T>& result) {
  if (result) return "ok";
  if (result.error().kind() == proto::ErrorKind::Invalid) return result.error().display();
  return result.error().code();
}

inline core::streams::Iv iv_ending(std::initializer_list<std::uint8_t> tail) {
  core::streams::Iv iv{};
  std::size_t at = iv.size() - tail.size();
  for (auto b : tail) iv[at++] = b;
  return iv;
}

}  // namespace orvane::test
