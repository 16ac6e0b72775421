#pragma once
// Starting a program that outlives its starter: standard input and output on /dev/null, no
// descriptor of ours inherited, same environment and working directory, signal dispositions and
// mask at their defaults. The one way every program here starts another that it does not run to
// its end (the engine, the desktop program).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane::platform {

// The directory of the running executable (/proc/self/exe, never argv[0]).
std::expected<std::filesystem::path, std::error_code> own_exe_dir();

// A started program. It is never ended by us; once let go it is reaped in the background, so it
// never lingers as a zombie.
class DetachedChild {
 public:
  explicit DetachedChild(pid_t pid) : pid_(pid) {}
  DetachedChild(DetachedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  DetachedChild& operator=(DetachedChild&&) = delete;
  DetachedChild(const DetachedChild&) = delete;
  ~DetachedChild();

  pid_t pid() const { return pid_; }
  // Without waiting: nullopt while it runs, else its wait status.
  std::expected<std::optional<int>, std::error_code> poll_exit();

 private:
  pid_t pid_ = -1;
};

struct DetachedStart {
  std::vector<std::string> args;  // after argv[0], which is the program as given
  // Standard error shared with the starter, so what the program reports goes where ours goes;
  // else /dev/null.
  bool keep_stderr = false;
  // A session of its own: the starter's terminal, its SIGINT and its hang-up never reach it.
  bool own_session = true;
};

// Starts `program` as `how` says. Fails with the errno of the step that failed, the exec of the
// program included (ENOENT when it is missing). Nothing waits for it to be ready.
std::expected<DetachedChild, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                             const DetachedStart& how = {});

}  // namespace orvane::platform
