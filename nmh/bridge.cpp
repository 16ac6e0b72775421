#include "nmh/bridge.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "async/spawn.hpp"
#include "nmh/envelope.hpp"
#include "nmh/handler.hpp"
#include "nmh/identity.hpp"
#include "nmh/registration.hpp"
#include "proto/client/engine_start.hpp"

namespace orvane::nmh {
namespace {

namespace asio = boost::asio;

std::size_t read_stdin(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One message's reply.
asio::awaitable<json::Value> answer(const FrameIn& frame, Slot& slot) {
  if (frame.kind == FrameIn::Kind::TooLarge) co_return failure_reply("message too large", std::nullopt);
  auto request = read_request(frame.body);
  if (auto* reply = std::get_if<json::Value>(&request)) co_return std::move(*reply);
  auto& [rid, msg] = std::get<Request>(request);
  auto outcome = co_await handle_message(std::move(msg), slot);
  if (outcome) co_return success_reply(std::move(*outcome), std::move(rid));
  // A failed message may have left a broken connection behind: the next one connects afresh.
  slot.reset();
  co_return failure_reply(outcome.error(), std::move(rid));
}

// Messages one at a time: the next frame is read only once the reply is out. Reading blocks the
// one thread, which is idle then anyway: nothing is in flight between two messages.
asio::awaitable<void> message_loop(asio::io_context& runtime) {
  Slot slot;
  for (;;) {
    FrameIn frame = read_frame(read_stdin);
    if (frame.kind == FrameIn::Kind::End) break;
    const json::Value reply = co_await answer(frame, slot);
    if (!write_stdout(frame_bytes(reply_text(reply)))) break;
  }
  slot.reset();
  // The connection's tasks end with the runtime.
  runtime.stop();
}

int registration(std::string_view option) {
  auto outcome = option == "--register" ? register_bridge() : unregister_bridge();
  if (!outcome) {
    std::cerr << "orvane-nmh: " << proto::os_error_text(outcome.error()) << '\n' << std::flush;
    return 1;
  }
  std::cout << "done\n" << std::flush;
  return 0;
}

}  // namespace

bool caller_allowed(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    for (auto id : kChromiumIds) {
      if (arg == fmt::format("chrome-extension://{}/", id)) return true;
    }
    if (arg == kFirefoxId) return true;
  }
  return false;
}

int bridge_main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && (args[1] == "--register" || args[1] == "--unregister")) return registration(args[1]);
  if (!caller_allowed(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()))) {
    std::cerr << "orvane-nmh: caller not allowed\n" << std::flush;
    return 1;
  }
  // A browser that closed its end makes a write fail instead of ending us.
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context runtime(1);
  core::spawn_detached(runtime, message_loop(runtime), "message loop");
  runtime.run();
  return 0;
}

}  // namespace orvane::nmh
