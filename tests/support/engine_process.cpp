/*
 * Runs a program as a child process in a folder tree of its own and talks to the engine over its
 * Unix socket. A Sandbox builds the environment, start_program hands it to a ChildProcess, and a
 * reader thread moves the child's output into an Output shared under a mutex, where the wait
 * functions look for lines. Once the child is reaped, its status is kept and answers later calls.
 * FrameClient connects on its own, by socket path, and exchanges frames made of a 4-byte length
 * and a body.
 */
#include "tests/support/engine_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/local_socket.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

std::system_error errno_error(const std::string& what) { return {errno, std::generic_category(), what}; }

// The time left, in the form poll takes. Rounding up turns 0.3 ms into 1, so a loop doesn't spin
// on zero waits just before the deadline. A passed deadline gives 0, since a negative value would
// make poll wait forever, and the upper bound of 1000 s keeps the cast to int in range.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Replies bigger than this are a broken length field, not something to allocate.
constexpr std::uint32_t kMaxReadFrame = 256u * 1024 * 1024;

// Builds the null-terminated pointer array that argv and envp need. The pointers lead into
// `texts`, which must outlive the result and stay unchanged while it is in use.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Ties init and destroy to a scope, so the constructor of ChildProcess can throw after a failed
// spawn without leaking the actions. SpawnAttributes does the same for the attributes.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Complete lines, plus the unfinished last one once the output has ended.
template <class F>
void for_each_line(std::string_view text, bool ended, F&& f) {
  // With "a\nb", `f` gets "a" while output may still come, and "a" and "b" once it has ended. A
  // final newline adds no empty line.
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (ended && start < text.size()) f(text.substr(start));
      return;
    }
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

// ---- Sandbox ----

Sandbox::Sandbox() : root_("orvane-e2e-") {
  const std::string leaf = root().filename().string();
  // Takes what follows the last dash of the folder name: "orvane-e2e-X1" gives "e2e-X1". Without a
  // dash, rfind gives npos, npos + 1 wraps to 0 and the whole name is used.
  pipe_ = "e2e-" + leaf.substr(leaf.rfind('-') + 1);
  for (const char* sub : {"run", "home", "share", "config", "cache", "state", "tmp"}) {
    // mkdir 0700 keeps the runtime folder private, as a login session's own is.
    if (::mkdir((root() / sub).c_str(), 0700) != 0) throw errno_error("mkdir");
  }
  // The data folder is left for the engine to create.
  vars_ = {
      {"ORVANE_DATA_DIR", data_dir().string()},
      {"ORVANE_PIPE", pipe_},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"HOME", home().string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_CONFIG_HOME", (root() / "config").string()},
      {"XDG_CACHE_HOME", (root() / "cache").string()},
      {"XDG_STATE_HOME", (root() / "state").string()},
      {"TMPDIR", (root() / "tmp").string()},
      {"NO_COLOR", "1"},
  };
}

std::string Sandbox::endpoint() const { return std::string(platform::kPipePrefix) + pipe_; }

fs::path Sandbox::socket() const { return socket_for(endpoint()); }

fs::path Sandbox::socket_for(std::string_view endpoint) const { return socket_dir() / platform::pipe_leaf(endpoint); }

void Sandbox::set(const std::string& name, std::optional<std::string> value) { vars_[name] = std::move(value); }

std::vector<std::string> Sandbox::environment() const {
  std::vector<std::string> env;
  // Sanitizer options only tune how a sanitized build reports.
  for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // A variable set in the sandbox wins over the inherited one, even when set to nullopt, so no
    // name appears twice and a removed one stays out.
    if (vars_.contains(kept)) continue;
    if (const char* v = std::getenv(kept)) env.push_back(std::string(kept) + "=" + v);
  }
  for (const auto& [name, value] : vars_) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// ---- ExitStatus ----

bool ExitStatus::exited_with(int code) const { return WIFEXITED(raw) && WEXITSTATUS(raw) == code; }

std::string ExitStatus::describe() const {
  if (WIFEXITED(raw)) return "exit code " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) return std::string("killed by signal ") + ::strsignal(WTERMSIG(raw));
  return "wait status " + std::to_string(raw);
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, const fs::path& input)
    : output_(std::make_shared<Output>()) {
  // One pipe carries the output, the other wakes the reader thread. O_CLOEXEC keeps these
  // descriptors out of the child; the copies that dup2 makes at 1 and 2 don't have the flag and
  // survive the exec.
  std::array<int, 2> out{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) throw errno_error("pipe2");
  std::array<int, 2> stop{};
  // The destructor doesn't run when the constructor throws, so each failure path from here on
  // closes by hand what is already open.
  if (::pipe2(stop.data(), O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw errno_error("pipe2");
  }

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, input.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out[1], 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), out[1], 2);

  // Its own group, so that a kill reaches anything it starts; no signal blocked or ignored as
  // the test runner may have them.
  SpawnAttributes attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);

  // The program path serves as argv[0]. The texts are copied because posix_spawn takes pointers to
  // non-const char.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = environment;
  auto argv = c_strings(argv_text);
  auto envp = c_strings(env_text);

  // The parent's copy of the write end is closed right after the spawn, whether it worked or not.
  // While it stayed open, the reader would never see the end of the output.
  const int rc = ::posix_spawn(&pid_, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  ::close(out[1]);
  // posix_spawn returns the error number itself, so errno is not used here.
  if (rc != 0) {
    ::close(out[0]);
    ::close(stop[0]);
    ::close(stop[1]);
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + program.string());
  }
  stop_read_ = stop[0];
  stop_write_ = stop[1];
  // The thread holds its own reference to the Output and copies of the descriptors, so it never
  // touches the ChildProcess object.
  reader_ = std::thread([output = output_, fd = out[0], stop_read = stop_read_] {
    read_output(*output, fd, stop_read);
    ::close(fd);
  });
}

ChildProcess::~ChildProcess() {
  // No status means the child was not reaped here, so its pid is still its own. The negative pid
  // names the whole group, which has the child's pid as its number because the spawn asked for
  // group 0.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  // Something the child started may still hold the pipe open; stop reading anyway.
  // Both ends stay open until the thread is gone, so this write never meets a closed pipe.
  const char byte = 0;
  (void)!::write(stop_write_, &byte, 1);
  // Destroying a thread that is still joinable would end the test program, and the descriptors
  // below may be closed only when the thread no longer polls them.
  if (reader_.joinable()) reader_.join();
  ::close(stop_read_);
  ::close(stop_write_);
}

void ChildProcess::read_output(Output& output, int fd, int stop_fd) {
  std::array<char, 4096> buf{};
  for (;;) {
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop pipe is looked at first: when both are ready, the rest of the output is given up.
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed, which can be later than the child's own exit if
    // something it started still holds one.
    if (n <= 0) break;
    std::lock_guard lock(output.mutex);
    output.text.append(buf.data(), static_cast<std::size_t>(n));
    output.changed.notify_all();
  }
  // Reached from each way out of the loop, errors included, so that waiters are woken instead of
  // sitting out their limit.
  std::lock_guard lock(output.mutex);
  output.ended = true;
  output.changed.notify_all();
}

bool ChildProcess::wait_output(const std::function<bool(const Output&)>& done, Clock::duration limit) {
  std::unique_lock lock(output_->mutex);
  // The end of the output also ends the wait, as nothing more can satisfy `done`. The condition is
  // then checked once more, so a match in the very last output still counts.
  output_->changed.wait_for(lock, limit, [&] { return done(*output_) || output_->ended; });
  return done(*output_);
}

bool ChildProcess::wait_for_line(std::string_view text, Clock::duration limit) {
  return wait_for_lines(text, 1, limit);
}

bool ChildProcess::wait_for_lines(std::string_view text, std::size_t count, Clock::duration limit) {
  return wait_output(
      [text, count](const Output& o) {
        std::size_t found = 0;
        // Counts lines, not occurrences: a line that holds `text` twice adds one. The whole text
        // is scanned again on each wake-up, so lines printed before the call count too.
        for_each_line(o.text, o.ended, [&](std::string_view line) { found += line.find(text) != line.npos ? 1 : 0; });
        return found >= count;
      },
      limit);
}

bool ChildProcess::wait_output_end(Clock::duration limit) {
  return wait_output([](const Output& o) { return o.ended; }, limit);
}

std::string ChildProcess::output() const {
  std::lock_guard lock(output_->mutex);
  return output_->text;
}

std::size_t ChildProcess::count_lines(std::string_view text) const {
  std::lock_guard lock(output_->mutex);
  std::size_t n = 0;
  // Passing true counts an unfinished last line as well, even while the child runs; wait_for_lines
  // leaves such a line out until the output has ended.
  for_each_line(output_->text, true, [&](std::string_view line) { n += line.find(text) != line.npos ? 1 : 0; });
  return n;
}

// After reaping, the system may give the pid to another process, so nothing is sent then.
bool ChildProcess::send_signal(int signal) { return !status_ && ::kill(pid_, signal) == 0; }

std::optional<ExitStatus> ChildProcess::wait_exit(Clock::duration limit) {
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  // Reaping and draining the output share one deadline. If the output is still open when it
  // passes, the status is returned all the same.
  auto status = reap(deadline);
  // The pipe still holds what the child wrote last; the reader thread has yet to take it.
  if (status) wait_output_end(std::max(Clock::duration::zero(), deadline - Clock::now()));
  return status;
}

std::optional<ExitStatus> ChildProcess::reap(Clock::time_point deadline) {
  int raw = 0;
  // A pidfd turns the child's end into something poll can wait for.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, remaining_ms(deadline));
    } while (rc < 0 && errno == EINTR && Clock::now() < deadline);
    ::close(pidfd);
    // At the deadline the child is left unreaped and status_ empty, so a later call can wait
    // again.
    if (rc <= 0) return std::nullopt;
    // The pidfd became readable because the child ended, so this waitpid collects the status
    // without a real wait.
    while (::waitpid(pid_, &raw, 0) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    status_ = ExitStatus{raw};
    return status_;
  }
  // No pidfd (an old kernel): look again until the deadline.
  bool failed = false;
  const bool ended = wait_until(
      [&] {
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        // waitpid gives 0 while the child runs. An error other than EINTR won't go away by asking
        // again, so it ends the wait and yields nullopt.
        failed = r < 0 && errno != EINTR;
        return r == pid_ || failed;
      },
      deadline - Clock::now());
  if (!ended || failed) return std::nullopt;
  status_ = ExitStatus{raw};
  return status_;
}

std::unique_ptr<ChildProcess> start_program(const fs::path& program, const Sandbox& sandbox,
                                            const std::vector<std::string>& args) {
  return std::make_unique<ChildProcess>(program, args, sandbox.environment());
}

// ---- frames ----

std::string frame_header(std::uint32_t length) {
  std::string h(4, '\0');
  // Lowest byte first: 300 is 0x12c and becomes 2c 01 00 00.
  for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  return h;
}

std::string frame(std::string_view body) {
  std::string f = frame_header(static_cast<std::uint32_t>(body.size()));
  f.append(body);
  return f;
}

// ---- FrameClient ----

std::expected<FrameClient, std::error_code> FrameClient::connect(const fs::path& socket) {
  auto fd = platform::connect_unix(socket);
  if (!fd) return std::unexpected(fd.error());
  return FrameClient(*fd);
}

// The source is left with -1, so its destructor doesn't close the descriptor that now belongs to
// this object.
FrameClient::FrameClient(FrameClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FrameClient& FrameClient::operator=(FrameClient&& other) noexcept {
  if (this != &other) {
    // Closes the connection held so far, which would leak once fd_ is overwritten.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FrameClient::~FrameClient() { close(); }

void FrameClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the connection as gone, so a second close, or the destructor after it, does nothing.
  fd_ = -1;
}

bool FrameClient::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a closed engine must fail the write, not kill the test.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only a part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void FrameClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string FrameClient::Read::describe() const {
  switch (kind) {
    case Kind::frame: {
      std::string out = "a frame: ";
      out.append(body, 0, 300);
      if (body.size() > 300) out += "...";
      return out;
    }
    case Kind::closed:
      return "the end of the stream";
    case Kind::timeout:
      return "nothing before the deadline";
    case Kind::failed:
      return error != 0 ? std::string("a read error: ") + std::strerror(error) : "a broken frame: " + body;
  }
  return "?";
}

// The size of `out` says how many bytes to read, and Kind::frame here means just that they all
// arrived. An end of stream is a clean close only before the first byte of a header; after that,
// or in a body, it is a failure. With an empty `out` it succeeds without reading, which covers
// frames of length 0.
FrameClient::Read FrameClient::read_exact(std::string& out, Clock::time_point deadline, bool at_frame_start) {
  std::size_t got = 0;
  while (got < out.size()) {
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {Read::Kind::failed, {}, errno};
    }
    if (rc == 0) return {Read::Kind::timeout, {}, 0};
    const ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Read::Kind::failed, {}, errno};
    }
    if (n == 0) {
      if (got == 0 && at_frame_start) return {Read::Kind::closed, {}, 0};
      return {Read::Kind::failed, "the stream ended inside a frame", 0};
    }
    got += static_cast<std::size_t>(n);
  }
  return {Read::Kind::frame, {}, 0};
}

FrameClient::Read FrameClient::read_frame(Clock::duration limit) {
  // Header and body share this deadline, so a peer that sends slowly can't stretch the limit.
  const auto deadline = Clock::now() + limit;
  std::string header(4, '\0');
  if (auto r = read_exact(header, deadline, true); r.kind != Read::Kind::frame) return r;
  std::uint32_t n = 0;
  // Goes from the last byte to the first, the reverse of frame_header: 2c 01 00 00 gives 0x12c =
  // 300. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
  if (n > kMaxReadFrame) return {Read::Kind::failed, "length field " + std::to_string(n), 0};
  std::string body(n, '\0');
  if (auto r = read_exact(body, deadline, false); r.kind != Read::Kind::frame) return r;
  return {Read::Kind::frame, std::move(body), 0};
}

std::expected<json::Value, std::string> FrameClient::read_message(Clock::duration limit) {
  auto r = read_frame(limit);
  if (r.kind != Read::Kind::frame) return std::unexpected(r.describe());
  auto parsed = json::parse(r.body);
  if (!parsed) return std::unexpected("a frame that is not JSON (" + parsed.error().message + "): " + r.body);
  return std::move(*parsed);
}

}  // namespace orvane::test
