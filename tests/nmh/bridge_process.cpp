/*
 * Spawns the bridge with its three standard streams on pipes and talks to it under deadlines. The
 * constructor keeps the parent's ends in in_, out_ and err_. write feeds the first, and read_reply
 * takes a four-byte length and then that many bytes from the second; read_json and exchange build
 * on these. wait_exit stores the reaped status in status_, from which the destructor tells whether
 * a waitpid is still due.
 */
#include "tests/nmh/bridge_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

int remaining_ms(Clock::time_point deadline) {
  // Rounds up, so that 0.4 ms left waits 1 ms instead of spinning on 0. A past deadline gives 0
  // and never a negative number, which poll would take as no limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// A hard link where the folders share a file system, else a copy: /proc/self/exe of the bridge
// must name the install, which a symbolic link would not.
void place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  // Any failed link ends up here, a target that already exists included. This overload throws, so
  // a program that was not built stops the test.
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The pointers refer into `texts`, which must stay alive and unchanged until the spawn is done.
// The null at the end is how argv and envp mark their length.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void make_pipe(int fds[2]) {
  // Close-on-exec keeps the parent's ends out of the child: a bridge that inherited in[1] would
  // hold its own input open and never see it end. The dup2 copies on 0, 1 and 2 do not carry the
  // flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
}

}  // namespace

Install::Install() { place(kBinDir / "orvane-nmh", bridge()); }

void Install::add_engine() { place(kBinDir / "orvaned", dir() / "orvaned"); }

void Install::add_desktop() {
  fs::copy_file(fs::path(ORVANE_NMH_TEST_DIR) / "test_desktop.sh", dir() / "orvane-desktop");
  fs::permissions(dir() / "orvane-desktop", fs::perms::owner_all);
}

BridgeProcess::BridgeProcess(const fs::path& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& environment) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Group 0 asks for a new group with the child's pid as its id, so a signal to -pid_ does not
  // reach the test itself.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = environment;
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, c_argv.data(), c_env.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // While the parent held out[1] or err[1], reading would not report end of file after the bridge
  // exits.
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + program.string());
}

BridgeProcess::~BridgeProcess() {
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  } else {
    // The desktop programs it started share its group.
    ::kill(-pid_, SIGKILL);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool BridgeProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void BridgeProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  // Keeps the destructor from closing the number again, when it may already belong to another
  // file.
  in_ = -1;
}

bool BridgeProcess::read_exact(std::string& out, std::size_t size, Clock::time_point deadline) {
  out.clear();
  std::array<char, 65536> buffer{};
  while (out.size() < size) {
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Asks for no more than is missing, so the bytes of a following frame stay in the pipe for the
    // next call.
    const ssize_t n = ::read(out_, buffer.data(), std::min(buffer.size(), size - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> BridgeProcess::read_reply(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::string header;
  if (!read_exact(header, 4, deadline)) return std::nullopt;
  std::uint32_t length = 0;
  // Little-endian, taken from the high byte down: 05 00 00 00 gives 5.
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
  std::string body;
  if (!read_exact(body, length, deadline)) return std::nullopt;
  return body;
}

std::optional<json::Value> BridgeProcess::read_json(Clock::duration limit) {
  auto body = read_reply(limit);
  if (!body) return std::nullopt;
  auto parsed = json::parse(*body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

json::Value BridgeProcess::exchange(const json::Value& message, Clock::duration limit) {
  if (!send(message)) throw std::runtime_error("the bridge took no input");
  auto reply = read_json(limit);
  if (!reply) throw std::runtime_error("no reply to " + json::dump(message) + "; stderr: " + error_text());
  return std::move(*reply);
}

bool BridgeProcess::output_ends(Clock::duration limit) {
  std::string rest;
  const auto deadline = Clock::now() + limit;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  char c = 0;
  // poll also wakes for data, and only a read of 0 is the end. A byte that was waiting gives false
  // and is consumed.
  return ::read(out_, &c, 1) == 0;
}

std::optional<ExitStatus> BridgeProcess::wait_exit(Clock::duration limit) {
  if (status_) return status_;
  const bool ended = wait_until([&] {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    // A child can be reaped only once, so the status is kept for later calls.
    status_ = ExitStatus{raw};
    return true;
  }, limit);
  if (!ended) return std::nullopt;
  return status_;
}

std::string BridgeProcess::error_text() {
  std::array<char, 4096> buffer{};
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    // A zero timeout takes what is there without waiting; err_text_ gathers it, so a repeated call
    // returns the earlier text too.
    if (::poll(&p, 1, 0) <= 0) break;
    const ssize_t n = ::read(err_, buffer.data(), buffer.size());
    if (n <= 0) break;
    err_text_.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return err_text_;
}

std::unique_ptr<BridgeProcess> start_bridge(const Install& install, const Sandbox& box,
                                            const std::vector<std::string>& args) {
  return std::make_unique<BridgeProcess>(install.bridge(), args, box.environment());
}

}  // namespace orvane::test
