#pragma once
// A `RangeOpener` over bytes in memory for the engine's tests. A script decides, per request, how
// the answer fails; every request is logged, and a hook sees the running count of bytes served.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/transfer/opener.hpp"

namespace orvane::test {

inline constexpr std::uint64_t kMiB = 1 << 20;

struct Request {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;  // none: a plain open from byte 0
  bool operator==(const Request&) const = default;
};

// What one request gets.
struct Fault {
  std::optional<proto::EngineError> fail;           // the open fails with this
  std::optional<std::chrono::seconds> retry_after;  // left for `take_retry_after` with a failure
  std::optional<std::uint64_t> cut_after;           // the body ends after this many bytes...
  std::optional<proto::EngineError> cut_error;      // ...with this error instead of a clean end
  bool stall = false;                               // after `cut_after`: wait for cancellation
  bool corrupt = false;                             // every byte of the body flipped
  std::uint64_t extra = 0;                          // bytes served beyond the file's end

  static Fault failing(proto::EngineError error, std::optional<std::chrono::seconds> retry_after = {}) {
    Fault f;
    f.fail = std::move(error);
    f.retry_after = retry_after;
    return f;
  }
  static Fault cut(std::uint64_t after, std::optional<proto::EngineError> error = {}) {
    Fault f;
    f.cut_after = after;
    if (error) f.cut_error.emplace(*error);
    return f;
  }
  static Fault longer(std::uint64_t extra) {
    Fault f;
    f.extra = extra;
    return f;
  }
};
using Script = std::function<Fault(const Request& request, std::size_t index)>;

class MemoryOpener final : public core::transfer::RangeOpener {
 public:
  explicit MemoryOpener(std::string content, std::size_t chunk = 64 * 1024)
      : content_(std::move(content)), chunk_(chunk) {}

  void set_script(Script script) { script_ = std::move(script); }
  // Called after every chunk handed out, with the total handed out so far.
  void on_served(std::function<void(std::uint64_t)> hook) { served_hook_ = std::move(hook); }

  // Once `bytes` have been handed out, every stream waits for cancellation; `stalled` runs once then.
  void stall_after(std::uint64_t bytes, std::function<void()> stalled) {
    stall_at_ = bytes;
    stalled_hook_ = std::move(stalled);
  }

  std::vector<Request> requests() const;
  std::uint64_t served() const { return served_.load(); }
  const std::string& content() const { return content_; }

  boost::asio::awaitable<proto::Result<core::transfer::ByteStreamPtr>> open_range(
      std::uint64_t start, std::uint64_t end, const core::CancellationToken& token) override;
  boost::asio::awaitable<proto::Result<core::transfer::ByteStreamPtr>> open(
      const core::CancellationToken& token) override;
  std::optional<std::chrono::seconds> take_retry_after() override;

 private:
  class Stream;
  boost::asio::awaitable<proto::Result<core::transfer::ByteStreamPtr>> answer(Request request);

  std::string content_;
  std::size_t chunk_;
  Script script_;
  std::function<void(std::uint64_t)> served_hook_;
  std::optional<std::uint64_t> stall_at_;
  std::function<void()> stalled_hook_;
  std::atomic<bool> stalled_{false};
  std::atomic<std::uint64_t> served_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::optional<std::chrono::seconds> retry_after_;
};

// Reproducible bytes that differ at every offset of interest.
std::string random_content(std::size_t size, std::uint32_t seed);
std::string sha256_hex(std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace orvane::test
