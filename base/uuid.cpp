#include "base/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include <sys/random.h>

#include <cerrno>

#include "base/hex.hpp"

namespace orvane::base {
namespace {

constexpr std::uint64_t kMaxUnixMs = (std::uint64_t{1} << 48) - 1;
constexpr std::uint16_t kCounterMax = 0x0FFF;
constexpr std::size_t kTextLength = 36;
constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The kernel's generator: the crypto library's own would cost a megabyte of its code and tables
// the first time an id is made, for a few bytes per id.
void random_fill(std::uint8_t* out, int size) {
  auto left = static_cast<std::size_t>(size);
  while (left > 0) {
    const ssize_t got = getrandom(out, left, 0);
    if (got < 0 && errno == EINTR) continue;
    // A weak id is worse than none: ids name files and records that must not collide.
    if (got <= 0) throw std::runtime_error("getrandom failed");
    out += got;
    left -= static_cast<std::size_t>(got);
  }
}

// One generator per process, so ids from any thread keep increasing.
struct Generator {
  std::mutex mutex;
  bool started = false;
  std::uint64_t last_ms = 0;
  std::uint16_t counter = 0;  // the 12 bits of rand_a
};

Generator& generator() {
  static Generator g;
  return g;
}

std::uint64_t clock_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

Uuid Uuid::v7() { return v7_at(clock_ms()); }

// Shares the generator with v7(): a time at or below the last one reuses the last one and
// bumps the counter, so the result still sorts after every earlier id.
Uuid Uuid::v7_at(std::uint64_t unix_ms) {
  // Drawn outside the lock; a call needs at most one fresh counter seed.
  std::array<std::uint8_t, 10> random{};
  random_fill(random.data(), static_cast<int>(random.size()));
  // Top bit clear leaves at least 2048 ids in a millisecond before the counter overflows.
  const auto seed = static_cast<std::uint16_t>(((random[0] << 8) | random[1]) & 0x07FF);

  std::uint64_t ms = std::min(unix_ms, kMaxUnixMs);
  std::uint16_t counter;
  {
    Generator& g = generator();
    std::lock_guard lock(g.mutex);
    if (g.started && ms <= g.last_ms) {
      ms = g.last_ms;
      counter = static_cast<std::uint16_t>(g.counter + 1);
      if (counter > kCounterMax) {
        // Borrow the next millisecond; past the 48-bit limit there is nothing left to borrow.
        ms = std::min(ms + 1, kMaxUnixMs);
        counter = seed;
      }
    } else {
      counter = seed;
    }
    g.started = true;
    g.last_ms = ms;
    g.counter = counter;
  }

  Bytes b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  b[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  b[7] = static_cast<std::uint8_t>(counter & 0xFF);
  b[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3F));
  std::copy(random.begin() + 3, random.end(), b.begin() + 9);
  return Uuid(b);
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(kTextLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[bytes_[i] >> 4];
    out += kHexDigits[bytes_[i] & 0x0F];
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  Bytes b{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    b[nibble / 2] = static_cast<std::uint8_t>(b[nibble / 2] << 4 | v);
    ++nibble;
  }
  return Uuid(b);
}

std::uint64_t Uuid::unix_ms() const {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | bytes_[i];
  return ms;
}

std::string new_id() { return Uuid::v7().to_string(); }

}  // namespace orvane::base
