/*
 * Lets one process per socket path run and passes later starts on to it. claim_instance tries the
 * lock: the winner listens and is given the claim, while a loser connects, sends its arguments and
 * folder as JSON, closes its writing side and waits for "1". InstanceServer answers on its own
 * thread, one peer at a time, until its destructor wakes it through a pipe.
 */
#include "desktop/integration/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "desktop/config/config.hpp"
#include "platform/child_process.hpp"

namespace orvane::desktop {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// 1,048,576 bytes, checked after each append, so the buffer may pass it by up to one 4096-byte
// read before the message is dropped.
constexpr std::size_t kLongestMessage = 1 << 20;
// A peer that stops mid-message is dropped after this long without a byte.
constexpr int kQuietLimitMs = 5000;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE that would
    // end the process. A partial send continues with the remaining bytes.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything up to the peer's end of writing; none on an error, a pause or too many bytes.
std::optional<std::string> read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time limit starts anew with each wait, so it bounds the silence between bytes and not
    // the whole transfer.
    int ready = ::poll(&p, 1, kQuietLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The peer closed its writing side; this is the only way a message counts as complete.
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kLongestMessage) return std::nullopt;
  }
}

}  // namespace

std::string encode_second_start(const SecondStart& start) {
  json::Value v = json::Value::object();
  v["argv"] = start.argv;
  v["cwd"] = start.cwd;
  return json::dump(v);
}

// One argument that is not a string rejects the whole message, so a start is never passed on with
// arguments missing. Other keys are ignored.
std::optional<SecondStart> decode_second_start(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto argv = v->find("argv");
  auto cwd = v->find("cwd");
  if (argv == v->end() || !argv->is_array() || cwd == v->end() || !cwd->is_string()) return std::nullopt;
  SecondStart start;
  for (const auto& arg : *argv) {
    if (!arg.is_string()) return std::nullopt;
    start.argv.push_back(arg.get<std::string>());
  }
  start.cwd = cwd->get<std::string>();
  return start;
}

std::expected<fs::path, std::string> instance_socket() {
  auto dir = platform::runtime_dir();
  if (!dir) return std::unexpected(fmt::format("no private runtime folder: {}", dir.error().message()));
  fs::path socket = *dir / fmt::format("{}.desktop", config::identifier());
  // A Unix socket address has room for only a short path, so the length is checked before anyone
  // tries to lock or connect.
  if (socket.native().size() > platform::kMaxSocketPath) return std::unexpected("the runtime folder's path is too long");
  return socket;
}

struct InstanceServer::Impl {
  platform::InstanceLock lock;
  UniqueFd listener;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::function<void(SecondStart)> on_start;
  std::thread thread;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so shutting down wins over a connection that is waiting as
      // well.
      if (fds[1].revents) return;
      // Closes the connection on every way out of this pass. A peer dropped without an answer
      // reads an empty reply, which claim_instance reports as a start not taken.
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) {
        if (platform::accept_error_is_temporary(errno)) continue;
        return;
      }
      if (!platform::peer_allowed(peer.get())) continue;
      auto text = read_to_end(peer.get());
      if (!text) continue;
      auto start = decode_second_start(*text);
      if (!start) continue;
      // Runs on the serving thread and before the answer, so "1" means the callback has returned.
      // It must be quick: the other side gives up after 5 seconds without a byte, and further
      // starts wait meanwhile.
      on_start(std::move(*start));
      (void)write_all(peer.get(), "1");
    }
  }
};

// Takes over the listener descriptor. The pipe has to be in place before the thread starts,
// because serve polls its reading end from the first pass.
InstanceServer::InstanceServer(platform::InstanceLock lock, int listener, std::function<void(SecondStart)> on_start)
    : impl_(new Impl{.lock = std::move(lock), .listener = UniqueFd(listener), .on_start = std::move(on_start)}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    impl_->wake_read = UniqueFd(fds[0]);
    impl_->wake_write = UniqueFd(fds[1]);
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

// Joins before impl_ is freed, since the thread uses it through a plain pointer. Must not run from
// inside on_start, which would make the thread join itself.
InstanceServer::~InstanceServer() {
  if (impl_->wake_write) (void)!::write(impl_->wake_write.get(), "x", 1);
  impl_->thread.join();
}

// Three results: a claim when this process is now the running instance, an empty optional when
// another one took the start, and an error text otherwise.
std::expected<std::optional<Claimed>, std::string> claim_instance(const fs::path& socket, const SecondStart& start) {
  using namespace std::chrono;
  // The running instance takes the lock a moment before it listens; a second start that comes
  // in between tries again for a while.
  const auto deadline = steady_clock::now() + seconds(5);
  std::string last_error = "no answer";
  while (steady_clock::now() < deadline) {
    // Tried again on each pass, so if the holder exits while this process waits, this one takes
    // its place.
    auto lock = platform::InstanceLock::acquire(socket);
    if (lock) {
      auto listener = platform::listen_unix(socket);
      if (!listener) return std::unexpected(fmt::format("cannot listen on {}: {}", socket.native(), listener.error().message()));
      return std::optional(Claimed{std::move(*lock), *listener});
    }
    // Permission denied is read as the lock being held by another process; any other error ends
    // the attempt at once.
    if (lock.error() != std::errc::permission_denied) {
      return std::unexpected(fmt::format("cannot lock {}: {}", platform::lock_path(socket).native(), lock.error().message()));
    }
    auto fd = platform::connect_unix(socket);
    if (fd) {
      UniqueFd peer(*fd);
      if (!platform::peer_allowed(peer.get())) return std::unexpected("the running instance belongs to another user");
      // Closing the writing side marks the end of the message; without it the server's read_to_end
      // would wait out its limit and drop the start.
      if (!write_all(peer.get(), encode_second_start(start)) || ::shutdown(peer.get(), SHUT_WR) != 0) {
        return std::unexpected("the running instance did not take the start");
      }
      auto ack = read_to_end(peer.get());
      // A missing reply compares unequal too. Once connected there is no second try, so a start is
      // not delivered twice.
      if (ack != "1") return std::unexpected("the running instance did not take the start");
      return std::optional<Claimed>();
    }
    last_error = fd.error().message();
    // Only a failed connect gets here; the short pause keeps the loop from spinning until the
    // deadline.
    std::this_thread::sleep_for(milliseconds(10));
  }
  return std::unexpected(fmt::format("the running instance does not answer: {}", last_error));
}

}  // namespace orvane::desktop
