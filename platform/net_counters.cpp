/*
 * Walks the interface directories under the root and adds up the received and sent bytes of those
 * that pass three filters. The helpers turn a missing, empty or unparsable file into no value, and
 * a counter without a value adds 0 to the sum.
 */
#include "platform/files.hpp"
#include "platform/net_counters.hpp"

#include <charconv>
#include <string>

namespace orvane::platform {
namespace {

constexpr std::uint64_t kLoopbackType = 772;  // ARPHRD_LOOPBACK

std::optional<std::string> first_line(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text || text->empty()) return std::nullopt;
  return text->substr(0, text->find('\n'));
}

// Parsing stops at the first character that is not a digit, so "772 x" gives 772; a number beyond
// 64 bits gives none.
std::optional<std::uint64_t> number_in(const std::filesystem::path& path) {
  auto line = first_line(path);
  if (!line) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), n);
  if (ec != std::errc() || end == line->data()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<ByteCounters> SysfsCounters::read() {
  std::error_code ec;
  std::filesystem::directory_iterator it(root_, ec);
  if (ec) return std::nullopt;
  ByteCounters sum;
  for (const auto& entry : it) {
    const auto& dir = entry.path();
    std::error_code e;
    // Virtual interfaces (bridges, veth, tunnels) have no device behind them.
    if (!std::filesystem::exists(dir / "device", e)) continue;
    if (first_line(dir / "operstate") != "up") continue;
    if (number_in(dir / "type") == kLoopbackType) continue;
    // Only interfaces that pass now are counted, so the total can fall between two reads when one
    // goes down.
    sum.received += number_in(dir / "statistics" / "rx_bytes").value_or(0);
    sum.sent += number_in(dir / "statistics" / "tx_bytes").value_or(0);
  }
  return sum;
}

}  // namespace orvane::platform
