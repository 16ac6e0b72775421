/*
 * Starts a program with posix_spawn so that it can outlive this process, and hands back a handle
 * to its pid. SpawnSetup collects the attributes and file actions, which spawn_detached passes on
 * with the argument vector. The handle reaps the child through poll_exit or, when destroyed before
 * that, leaves it to a detached thread.
 */
#include "platform/spawn_detached.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::platform {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    // The call stands before `ok_`, so the file actions are initialised even when the attributes
    // failed.
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0 && ok_;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Gives 0 or an error number, as the posix_spawn functions do, rather than setting errno.
  int prepare(const DetachedStart& how) {
    if (!ok_) return ENOMEM;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (how.own_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setflags(&attr_, flags)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    for (int fd : {0, 1, 2}) {
      if (fd == 2 && how.keep_stderr) continue;
      const int mode = fd == 0 ? O_RDONLY : O_WRONLY;
      if (int rc = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", mode, 0)) return rc;
    }
    // A parent reading our output sees its end when we exit, though the child runs on.
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
};

}  // namespace

std::expected<std::filesystem::path, std::error_code> own_exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return exe.parent_path();
}

DetachedChild::~DetachedChild() {
  // A handle that was moved from or already reaped holds -1 and has nothing to wait for.
  if (pid_ <= 0) return;
  // The wait lasts until the child ends, so it gets its own thread. The pid is copied because the
  // handle is gone by then.
  std::thread([pid = pid_] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::expected<std::optional<int>, std::error_code> DetachedChild::poll_exit() {
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(errno_code(errno));
  if (got == 0) return std::optional<int>{};
  // The system may reuse a reaped pid; forgetting it keeps the destructor from waiting for another
  // child.
  pid_ = -1;
  // This is the raw wait status, to be read with WIFEXITED and its kin: exit code 1 arrives as
  // 256.
  return std::optional<int>{status};
}

std::expected<DetachedChild, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                             const DetachedStart& how) {
  SpawnSetup setup;
  if (int rc = setup.prepare(how)) return std::unexpected(errno_code(rc));
  std::string path = program.native();
  // argv needs writable strings, so the arguments are copied. It points into `path` and `words`,
  // which must stay unchanged until the spawn returns.
  std::vector<std::string> words(how.args);
  std::vector<char*> argv{path.data()};
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec as its result.
  if (int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
    return std::unexpected(errno_code(rc));
  }
  return DetachedChild(pid);
}

}  // namespace orvane::platform
