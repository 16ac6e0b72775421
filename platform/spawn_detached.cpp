#include "platform/spawn_detached.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace orvane::platform {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0;
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0 && ok_;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare() {
    if (!ok_) return ENOMEM;
    // A new session: the terminal's SIGINT and SIGHUP never reach the child.
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setflags(&attr_, flags)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    for (int fd : {0, 1, 2}) {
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

std::expected<pid_t, std::error_code> spawn_detached(const std::filesystem::path& program) {
  SpawnSetup setup;
  if (int rc = setup.prepare()) return std::unexpected(errno_code(rc));
  std::string path = program.native();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec as its result.
  if (int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv, environ)) {
    return std::unexpected(errno_code(rc));
  }
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace orvane::platform
