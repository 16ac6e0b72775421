#pragma once
// Outside programs started from an argument vector, never through a shell. A child gets standard
// input on /dev/null, its output in pipes (or on /dev/null), a process group of its own and
// SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), so neither a cancelled wait nor
// a crashed engine leaves helper trees behind. Signals go only to a child not yet reaped: until
// then its id (and so its group's) cannot belong to anyone else.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvane::platform {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

enum class ChildOutput : unsigned char {
  Capture,  // standard output and error each into a pipe the caller reads
  Discard,  // both on /dev/null
};

class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
      : pid_(pid), pidfd_(std::move(pidfd)), out_(std::move(out)), err_(std::move(err)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still unreaped is abandoned: its group is killed and it is reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended (reaped or not).
  int pidfd() const { return pidfd_.get(); }
  // The read ends of the pipes; empty with `ChildOutput::Discard` or once taken.
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  // SIGKILL to every process of the child's group; nothing once the child is reaped.
  void kill_group() noexcept;
  // Waits for the child to end and reaps it: its exit status, or 128 plus the signal that ended it.
  std::expected<int, std::error_code> wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd pidfd_;
  UniqueFd out_;
  UniqueFd err_;
};

// Starts `program` with `args` after it (argv[0] is the program as given). A name without a "/" is
// looked up with `find_program`. Standard input reads `input` when it is open (the caller keeps it),
// else /dev/null. Fails with the errno of the step that failed, the exec included (ENOENT for a
// missing program, EACCES for one that may not run).
std::expected<Child, std::error_code> spawn_child(const std::filesystem::path& program, std::span<const std::string> args,
                                                  ChildOutput output, int input = -1);

// A descriptor that reads `content` from its start and needs no reader on the other side, as a
// child's standard input: unlike a pipe it never blocks the writer, whatever the size.
std::expected<UniqueFd, std::error_code> memory_file(std::string_view content);

// The first existing file (not a folder) named `name` in the folders of PATH, in order. PATH is
// split at ":"; empty and relative entries are skipped rather than read against the working
// folder. Nothing when PATH is unset.
std::optional<std::filesystem::path> find_program(std::string_view name);
// Every such file named one of `names`, folder by folder in PATH's order (within a folder, in the
// order of `names`).
std::vector<std::filesystem::path> find_programs(std::span<const std::string_view> names);

}  // namespace orvane::platform
