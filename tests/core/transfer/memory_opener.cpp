/*
 * Serves ranges of a string in memory as asynchronous streams and injects faults per request. An
 * open logs the request, asks the script for its fault, and then either fails or returns a stream
 * whose bounds and fault are fixed from then on. Streams read the content and count bytes in the
 * opener, so it must outlive them. The mutex guards the log and the retry delay, and the counters
 * are atomic; the script and hooks are read without a lock, so they belong in place before the
 * first request.
 */
#include "tests/core/transfer/memory_opener.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include <boost/asio/post.hpp>

namespace orvane::test {

using core::transfer::ByteStream;
using core::transfer::ByteStreamPtr;
using proto::EngineError;
using proto::Result;

// `pos_` is an offset in the file, while `sent_` counts the bytes of this one body; the fault's
// cut is measured against `sent_`.
class MemoryOpener::Stream final : public ByteStream {
 public:
  Stream(MemoryOpener& owner, std::uint64_t pos, std::uint64_t stop, Fault fault)
      : owner_(owner), pos_(pos), stop_(stop), fault_(std::move(fault)) {}

  boost::asio::awaitable<Result<std::string_view>> next(const core::CancellationToken& token) override {
    // Other connections get their turn between chunks, as with a real network.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // Tested before a chunk is handed out, so the total can pass the mark: with 64 KiB chunks and
    // a mark of 100 KiB, streams stall at 128 KiB. This stall comes before the stream's own fault.
    if (owner_.stall_at_ && owner_.served_.load() >= *owner_.stall_at_) {
      // `exchange` returns the old value, so only the first stream to get here runs the hook.
      if (!owner_.stalled_.exchange(true) && owner_.stalled_hook_) owner_.stalled_hook_();
      co_await core::wait_cancelled(token);
      co_return std::unexpected(EngineError::http("stalled", proto::HttpFailure::Body));
    }
    if (fault_.cut_after && sent_ >= *fault_.cut_after) {
      if (fault_.stall) {
        co_await core::wait_cancelled(token);
        co_return std::unexpected(EngineError::http("stalled", proto::HttpFailure::Body));
      }
      if (fault_.cut_error) co_return std::unexpected(*fault_.cut_error);
      // An empty view is the normal end of a body, so the reader has to notice by itself that
      // bytes are missing.
      co_return std::string_view{};
    }
    if (pos_ >= stop_) co_return std::string_view{};
    std::uint64_t n = std::min<std::uint64_t>(owner_.chunk_, stop_ - pos_);
    // The test above has already returned once `sent_` reached the cut, so the subtraction can't
    // wrap. A cut at 100 KiB gives chunks of 64 and 36 KiB.
    if (fault_.cut_after) n = std::min(n, *fault_.cut_after - sent_);
    std::string_view out;
    if (pos_ < owner_.content_.size()) {
      // A chunk that crosses the end of the content stops there; the filler comes with the next
      // call.
      n = std::min<std::uint64_t>(n, owner_.content_.size() - pos_);
      out = std::string_view(owner_.content_).substr(pos_, n);
    } else {
      scratch_.assign(n, 'X');  // beyond the end of the file
      out = scratch_;
    }
    if (fault_.corrupt) {
      // The flip is done in the stream's own buffer because other streams read `content_`. The
      // returned view holds until the next call overwrites the buffer.
      scratch_.assign(out);
      for (auto& c : scratch_) c = static_cast<char>(~c);
      out = scratch_;
    }
    pos_ += n;
    sent_ += n;
    const auto total = owner_.served_.fetch_add(n) + n;
    if (owner_.served_hook_) owner_.served_hook_(total);
    co_return out;
  }

 private:
  MemoryOpener& owner_;
  std::uint64_t pos_;
  std::uint64_t stop_;  // one past the last byte
  Fault fault_;
  std::uint64_t sent_ = 0;
  std::string scratch_;
};

std::vector<Request> MemoryOpener::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

boost::asio::awaitable<Result<ByteStreamPtr>> MemoryOpener::answer(Request request) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // The index is taken under the same lock as the append, so it is the request's place in the
    // log even when opens overlap.
    index = requests_.size();
    requests_.push_back(request);
  }
  // Runs with the mutex free, so a script may call `requests()`, which locks it.
  Fault fault = script_ ? script_(request, index) : Fault{};
  if (fault.fail) {
    if (fault.retry_after) {
      std::lock_guard lock(mutex_);
      retry_after_ = fault.retry_after;
    }
    co_return std::unexpected(*fault.fail);
  }
  const std::uint64_t size = content_.size();
  // `end` is inclusive, so 0-99 stops at 100. With a file of 1000 bytes, 900-999 and an extra of
  // 10 stop at 1010, and the last ten bytes are filler.
  std::uint64_t stop = request.end ? std::min(*request.end + 1, size) : size;
  stop += fault.extra;
  ByteStreamPtr stream = std::make_unique<Stream>(*this, request.start, stop, std::move(fault));
  co_return stream;
}

boost::asio::awaitable<Result<ByteStreamPtr>> MemoryOpener::open_range(std::uint64_t start, std::uint64_t end,
                                                                        const core::CancellationToken&) {
  co_return co_await answer(Request{start, end});
}

boost::asio::awaitable<Result<ByteStreamPtr>> MemoryOpener::open(const core::CancellationToken&) {
  co_return co_await answer(Request{0, std::nullopt});
}

std::optional<std::chrono::seconds> MemoryOpener::take_retry_after() {
  std::lock_guard lock(mutex_);
  // Reading clears the delay, so one failure's delay is reported once.
  return std::exchange(retry_after_, std::nullopt);
}

std::string random_content(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  std::size_t i = 0;
  // Whole words first, then one draw per leftover byte: 19 bytes take two words and three more
  // draws. The same seed and size repeat the same bytes on one machine.
  for (; i + 8 <= size; i += 8) {
    const auto v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<char>(gen());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xA3 becomes "a3".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A file that can't be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace orvane::test
