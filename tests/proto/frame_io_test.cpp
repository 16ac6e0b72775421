// The frame reader against a real socket pair, fed in pieces.

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "proto/client/frame_io.hpp"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using orvane::proto::frame_header;
using orvane::proto::kFrameReadStep;
using orvane::proto::kMaxFramePayload;

std::string header(std::uint32_t length) {
  const auto h = frame_header(length);
  return std::string(h.begin(), h.end());
}

// A reader on one end of a socket pair; the test writes the other end and runs the loop between.
class FrameReader : public ::testing::Test {
 protected:
  FrameReader() : reading_(io_), writing_(io_) { asio::local::connect_pair(reading_, writing_); }

  void start() {
    done_.reset();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          if (buffered_) {
            done_ = co_await buffered_->read(reading_, body_);
          } else {
            done_ = co_await orvane::proto::read_frame(reading_, body_);
          }
        },
        asio::detached);
    settle();
  }
  // Memory the reader holds for the frame coming in.
  std::size_t held() const { return buffered_ ? buffered_->capacity() + body_.capacity() : body_.capacity(); }
  // In pieces the socket's buffer takes without a reader, as this thread is also the reader's.
  void feed(std::string_view bytes) {
    constexpr std::size_t kPiece = 32 * 1024;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      asio::write(writing_, asio::buffer(bytes.substr(at, kPiece)));
      settle();
    }
  }
  // Runs the reader until it has taken every byte written so far, or finished.
  void settle() {
    for (;;) {
      io_.restart();
      io_.poll();
      int waiting = 0;
      ::ioctl(reading_.native_handle(), FIONREAD, &waiting);
      if (waiting == 0 || done_) return;
    }
  }

  asio::io_context io_;
  stream_protocol::socket reading_;
  stream_protocol::socket writing_;
  std::string body_;
  std::optional<bool> done_;
  std::optional<orvane::proto::BufferedFrames> buffered_;  // else the reader of one frame
};

// Every test of the fixture runs with the reader of one frame and with the buffered one.
class FrameReaders : public FrameReader, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) buffered_.emplace();
  }
};

INSTANTIATE_TEST_SUITE_P(OneFrameAndBuffered, FrameReaders, ::testing::Bool());

TEST_P(FrameReaders, ALengthAloneTakesNoMemoryLikeIt) {
  start();
  feed(header(kMaxFramePayload) + R"({"id":)");
  ASSERT_FALSE(done_);
  EXPECT_LE(held(), 2 * kFrameReadStep);

  // The rest in pieces: the buffer never runs far ahead of what came.
  std::string sent = R"({"id":)";
  for (std::size_t piece = 1000; sent.size() < kMaxFramePayload; piece += piece / 2) {
    const std::string more(std::min<std::size_t>(piece, kMaxFramePayload - sent.size()), ' ');
    sent += more;
    feed(more);
    EXPECT_LE(held(), 4 * sent.size() + 2 * kFrameReadStep) << sent.size() << " bytes in";
  }
  ASSERT_EQ(done_, true);
  EXPECT_EQ(body_.size(), sent.size());
  EXPECT_EQ(body_, sent);
}

// A connection that waits for a request, or has sent only small ones, holds little: many idle
// clients must not each pin a full read step.
TEST(BufferedFrameReader, SmallFramesHoldOnlyTheFirstRoom) {
  asio::io_context io;
  stream_protocol::socket reading(io), writing(io);
  asio::local::connect_pair(reading, writing);
  orvane::proto::BufferedFrames frames;
  std::string body;
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await frames.read(reading, body)) got.push_back(body);
      },
      asio::detached);
  const std::string request = R"({"id":1,"jsonrpc":"2.0","method":"system.info"})";
  for (int i = 0; i < 3; ++i) {
    asio::write(writing, asio::buffer(header(static_cast<std::uint32_t>(request.size())) + request));
    io.restart();
    io.poll();
    EXPECT_LE(frames.capacity(), orvane::proto::kFrameFirstRoom) << i;
  }
  writing.close();
  io.restart();
  io.run();
  EXPECT_EQ(got, std::vector<std::string>(3, request));
}

TEST_P(FrameReaders, FramesSplitOrJoinedAnyWayComeOutWhole) {
  const std::vector<std::string> bodies = {"", "{}", std::string(kFrameReadStep * 3 + 17, 'x'), "[1,2,3]"};
  std::string stream;
  for (const auto& b : bodies) stream += header(static_cast<std::uint32_t>(b.size())) + b;
  for (std::size_t piece : {std::size_t{7}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    std::size_t sent = 0;
    for (const auto& expected : bodies) {
      start();
      while (!done_ && sent < stream.size()) {
        const std::size_t n = std::min(piece, stream.size() - sent);
        feed(stream.substr(sent, n));
        sent += n;
      }
      ASSERT_EQ(done_, true);
      EXPECT_EQ(body_, expected);
    }
  }
}

struct EndCase {
  const char* name;
  std::string bytes;
  bool then_close;  // the writing side closes after the bytes
};

TEST(FrameReaderEnds, FalseAtTheEndOfTheStreamOrALengthOverTheLimit) {
  const EndCase cases[] = {
      {"nothing", "", true},
      {"half a header", std::string("\x05\x00", 2), true},
      {"inside the body", header(10) + "12345", true},
      // The reader gives up on the length alone, with the stream still open.
      {"a length over the limit", header(kMaxFramePayload + 1), false},
      {"the largest length", header(0xFFFFFFFFu), false},
  };
  for (const bool buffered : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (buffered ? ", buffered" : ""));
      asio::io_context io;
      stream_protocol::socket reading(io), writing(io);
      asio::local::connect_pair(reading, writing);
      // A whole frame first: the buffered reader must not lose the end behind what it holds.
      asio::write(writing, asio::buffer(header(2) + "{}" + tc.bytes));
      if (tc.then_close) writing.close();
      std::string body;
      std::vector<bool> results;
      orvane::proto::BufferedFrames frames;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) {
              // Not one conditional expression: g++ 12 mishandles a co_await in each of its arms.
              bool read = false;
              if (buffered) {
                read = co_await frames.read(reading, body);
              } else {
                read = co_await orvane::proto::read_frame(reading, body);
              }
              results.push_back(read);
            }
          },
          asio::detached);
      io.run();
      EXPECT_EQ(results, (std::vector<bool>{true, false}));
    }
  }
}

// A frame whose bytes up to its last fill the buffer exactly: the reader must wait for the last
// byte, not read into no room at all, which completes at once with nothing and spins.
TEST(FrameReaderRoom, AFrameThatFillsTheBufferWaitsForItsLastByte) {
  asio::io_context io;
  stream_protocol::socket reading(io), writing(io);
  asio::local::connect_pair(reading, writing);
  orvane::proto::BufferedFrames frames;
  std::string body;
  std::optional<bool> done;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { done = co_await frames.read(reading, body); }, asio::detached);
  const std::uint32_t length = kFrameReadStep + 1 - 4;
  const std::string frame = header(length) + std::string(length, 'x');
  // Runs ready handlers until the reader waits; a reader that spins never does.
  const auto idles = [&io] {
    io.restart();
    for (int ran = 0; ran < 10000; ++ran) {
      if (io.poll_one() == 0) return true;
    }
    return false;
  };
  for (const std::size_t at : {std::size_t{0}, kFrameReadStep / 2}) {
    asio::write(writing, asio::buffer(frame.substr(at, kFrameReadStep / 2)));
    ASSERT_TRUE(idles());
  }
  ASSERT_FALSE(done);
  asio::write(writing, asio::buffer(frame.substr(kFrameReadStep)));
  ASSERT_TRUE(idles());
  ASSERT_EQ(done, true);
  EXPECT_EQ(body, frame.substr(4));
}

}  // namespace
