/*
 * Starts outside programs by fork and exec, and looks programs up in PATH. spawn_child prepares
 * the arguments, the streams and a report pipe before the fork; exec_child finishes the setup in
 * the child, and the report pipe tells the parent whether the exec worked. A good start yields a
 * Child, which owns the process until wait or its destructor reaps it; `reaped_` keeps signals
 * away from an id that may since belong to another process.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace orvane::platform {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

std::expected<std::pair<UniqueFd, UniqueFd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The descriptors the child's standard streams come from, all opened before the fork.
struct ChildStreams {
  int input = -1;  // the caller's, when given
  UniqueFd null_in;
  UniqueFd null_out;
  UniqueFd out_read, out_write;
  UniqueFd err_read, err_write;
};

std::expected<ChildStreams, std::error_code> open_streams(ChildOutput output) {
  ChildStreams s;
  s.null_in = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  s.null_out = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!s.null_in || !s.null_out) return std::unexpected(last_error());
  if (output == ChildOutput::Capture) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    std::tie(s.out_read, s.out_write) = std::move(*out);
    std::tie(s.err_read, s.err_write) = std::move(*err);
  }
  return s;
}

// Only async-signal-safe calls from here to the exec: the parent may have other threads, whose
// locks (the allocator's among them) the child inherits held.
bool put_on(int fd, int target) {
  // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag is
  // cleared here; a real dup2 copy starts without it.
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void exec_child(const char* path, char* const* argv, pid_t parent, const ChildStreams& s, int report) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // An ignored signal stays ignored across an exec, so the defaults are put back. This comes
  // before the mask is emptied, or a signal arriving then could run one of the parent's handlers
  // in the child. The refusal for SIGKILL and SIGSTOP is ignored.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent died before the line above: nobody would kill us any more.
  if (::getppid() != parent) ::_exit(127);
  const int out = s.out_write ? s.out_write.get() : s.null_out.get();
  const int err = s.err_write ? s.err_write.get() : s.null_out.get();
  const int in = s.input >= 0 ? s.input : s.null_in.get();
  if (put_on(in, 0) && put_on(out, 1) && put_on(err, 2)) {
    // Nothing else of ours reaches the program; `report` closes with the exec.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv, environ);
  }
  // Reached only when a stream or the exec failed. The errno is saved before the write can change
  // it, and becomes the error of spawn_child.
  const int e = errno;
  [[maybe_unused]] auto written = ::write(report, &e, sizeof e);
  ::_exit(127);
}

// The errno the child wrote before giving up, or 0 when the exec closed the pipe.
int read_exec_result(int report) {
  int e = 0;
  for (;;) {
    const auto n = ::read(report, &e, sizeof e);
    if (n == static_cast<ssize_t>(sizeof e)) return e;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// Gives the raw wait status, or -1 with errno as waitpid left it; an interrupted wait is simply
// started again.
int reap(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, options);
    if (got == pid) return status;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

int status_value(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As shells count it: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  // The moved-from object must not kill or reap the process that the new one now owns.
  other.reaped_ = true;
}

Child::~Child() {
  if (reaped_) return;
  // Killed first, so that the blocking reap below does not wait for a program that would run on.
  kill_group();
  reap(pid_, 0);
}

void Child::kill_group() noexcept {
  if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

std::expected<int, std::error_code> Child::wait() {
  // Once reaped, the id may belong to another process, so a second wait fails here without asking
  // the system.
  if (reaped_) return std::unexpected(errno_code(ECHILD));
  const int status = reap(pid_, 0);
  if (status < 0) return std::unexpected(last_error());
  reaped_ = true;
  return status_value(status);
}

std::expected<Child, std::error_code> spawn_child(const std::filesystem::path& program, std::span<const std::string> args,
                                                  ChildOutput output, int input) {
  std::filesystem::path path = program;
  if (program.native().find('/') == std::string::npos) {
    auto found = find_program(program.native());
    if (!found) return std::unexpected(errno_code(ENOENT));
    path = std::move(*found);
  }
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.native());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into `words`, which must not change from here on. Both vectors are built
  // before the fork because the child may not allocate.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  auto streams = open_streams(output);
  if (!streams) return std::unexpected(streams.error());
  streams->input = input;
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  // Taken before the fork, so that the child can compare it with getppid and notice a parent that
  // died in between.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_error());
  if (pid == 0) exec_child(path.c_str(), argv.data(), parent, *streams, report->second.get());

  // Also here, so the group exists before we could signal it, whichever side runs first.
  ::setpgid(pid, pid);
  // The parent's copies of the write ends must go: with this one open, read_exec_result would
  // never see the pipe end after a good exec, and with the other two a reader of the output would
  // wait on after the child ended.
  report->second.reset();
  streams->out_write.reset();
  streams->err_write.reset();
  if (const int e = read_exec_result(report->first.get()); e != 0) {
    reap(pid, 0);
    return std::unexpected(errno_code(e));
  }
  // The child is not reaped yet, so `pid` still names it even if it has already ended.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const auto error = last_error();
    ::kill(-pid, SIGKILL);
    reap(pid, 0);
    return std::unexpected(error);
  }
  return Child(pid, std::move(pidfd), std::move(streams->out_read), std::move(streams->err_read));
}

std::expected<UniqueFd, std::error_code> memory_file(std::string_view content) {
  UniqueFd fd(::memfd_create("child input", MFD_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  while (!content.empty()) {
    const auto n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would repeat for ever, so it counts as EIO.
    if (n <= 0) return std::unexpected(n < 0 ? last_error() : errno_code(EIO));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Writing left the offset at the end, and a child inherits the offset with the descriptor, so it
  // goes back to the start.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(last_error());
  return fd;
}

std::vector<std::filesystem::path> find_programs(std::span<const std::string_view> names) {
  std::vector<std::filesystem::path> found;
  const char* value = std::getenv("PATH");
  if (value == nullptr) return found;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto folder = rest.substr(0, colon);
    // For "/usr/bin:/bin" the first round takes "/usr/bin" and leaves "/bin"; the second finds no
    // colon, takes the rest whole and ends the loop.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // An empty or relative entry names the working folder, which anyone may fill with a program.
    if (!folder.starts_with('/')) continue;
    for (const auto name : names) {
      auto candidate = std::filesystem::path(folder) / name;
      std::error_code ec;
      const auto status = std::filesystem::status(candidate, ec);
      if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) found.push_back(std::move(candidate));
    }
  }
  return found;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  auto found = find_programs(std::span(&name, 1));
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

}  // namespace orvane::platform
