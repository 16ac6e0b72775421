#pragma once
// UUID version 7 (RFC 9562): 48-bit Unix milliseconds, then random bits. Ids made in one process
// increase strictly, also within one millisecond and when the clock steps back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::base {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  Uuid() = default;
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A new version-7 id from the system clock.
  static Uuid v7();
  // The same with a given time, for tests: `unix_ms` is the caller's clock reading.
  static Uuid v7_at(std::uint64_t unix_ms);

  // Hyphenated lower-case form, 36 characters.
  std::string to_string() const;
  // Accepts the hyphenated form in either letter case.
  static std::optional<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  std::uint64_t unix_ms() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

// Convenience: a new v7 id as text.
std::string new_id();

}  // namespace orvane::base
