#include "platform/process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace orvane::platform {

std::expected<int, std::error_code> run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (a missing program) here, not as a child exiting 127.
  const int started = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (started != 0) return std::unexpected(std::error_code(started, std::generic_category()));

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace orvane::platform
