#include "nmh/desktop.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;
#include "platform/errno.hpp"
#include "platform/spawn_detached.hpp"

namespace orvane::nmh {
namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  int prepare() {
    if (!ok_) return ENOMEM;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) return rc;
    // The engine connection and anything else of ours stays with us.
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_{};
};

}  // namespace

std::expected<std::filesystem::path, std::error_code> desktop_exe_path() {
  auto dir = platform::own_exe_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kDesktopProgram;
}

DesktopProcess::~DesktopProcess() {
  if (pid_ <= 0) return;
  std::thread([pid = pid_] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::expected<std::optional<int>, std::error_code> DesktopProcess::poll_exit() {
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(platform::last_errno());
  if (got == 0) return std::optional<int>{};
  pid_ = -1;
  return std::optional<int>{status};
}

std::expected<DesktopProcess, std::error_code> start_desktop(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args) {
  SpawnActions actions;
  if (int rc = actions.prepare()) return std::unexpected(std::error_code(rc, std::generic_category()));
  std::string path = program.native();
  std::vector<char*> argv{path.data()};
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (a missing program) as its result.
  if (int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ)) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  return DesktopProcess(pid);
}

}  // namespace orvane::nmh
