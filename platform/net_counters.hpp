#pragma once
// Cumulative byte counters of the machine's physical network interfaces: what the smart speed rule
// compares with the engine's own traffic.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvane::platform {

struct ByteCounters {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  bool operator==(const ByteCounters&) const = default;
};

class InterfaceCounters {
 public:
  virtual ~InterfaceCounters() = default;
  // Summed over the interfaces that are up, backed by a device and not loopback; none when the
  // table cannot be read.
  virtual std::optional<ByteCounters> read() = 0;
};

// /sys/class/net/<if>/statistics/{rx,tx}_bytes where `device` exists, `operstate` is "up" and
// `type` is not 772 (loopback).
class SysfsCounters final : public InterfaceCounters {
 public:
  explicit SysfsCounters(std::filesystem::path root = "/sys/class/net") : root_(std::move(root)) {}
  std::optional<ByteCounters> read() override;

 private:
  std::filesystem::path root_;
};

}  // namespace orvane::platform
