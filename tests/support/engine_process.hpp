#pragma once
// End-to-end test kit: runs a program of this repository as a child process in a private sandbox
// of folders and environment variables, collects its output line by line, and talks to the
// engine's local socket with length-prefixed frames.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace orvane::test {

inline constexpr std::string_view kReadyLine = "orvaned ready";
inline constexpr std::string_view kStoppedLine = "orvaned stopped";
inline constexpr std::string_view kAlreadyRunningLine = "orvaned is already running";


// Folders and variables that keep a program away from the user's real files and engine. Each
// sandbox has its own data folder, runtime folder (mode 0700), home, XDG folders and pipe name.
class Sandbox {
 public:
  Sandbox();

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path data_dir() const { return root() / "data"; }
  std::filesystem::path runtime_dir() const { return root() / "run"; }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data_home() const { return root() / "share"; }

  // The bare pipe name in ORVANE_PIPE (unique to this sandbox).
  const std::string& pipe() const { return pipe_; }
  // The pipe name as the engine shows it: the prefix and the bare name.
  std::string endpoint() const;
  // The engine's private folder inside the runtime folder.
  std::filesystem::path socket_dir() const { return runtime_dir() / "orvane"; }
  // The socket file that a pipe name maps to (by default this sandbox's own name).
  std::filesystem::path socket() const;
  std::filesystem::path socket_for(std::string_view endpoint) const;

  // Overrides one variable of the child's environment; nullopt leaves it out.
  void set(const std::string& name, std::optional<std::string> value);
  // "NAME=value" entries: PATH (and sanitizer options) of this process, then the sandbox's own.
  std::vector<std::string> environment() const;

 private:
  TempDir root_;
  std::string pipe_;
  std::map<std::string, std::optional<std::string>> vars_;
};

// How a child ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool exited_with(int code) const;
  std::string describe() const;
};

// A child started with posix_spawn (no shell) in its own process group. Standard input is
// /dev/null; standard output and error go to one pipe that a thread reads into memory.
class ChildProcess {
 public:
  // Standard input reads `input` (by default /dev/null).
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, const std::filesystem::path& input = "/dev/null");
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the group when the child still runs, and reaps it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // True once a complete output line contains `text`; false at the deadline or when the output
  // ended without such a line.
  bool wait_for_line(std::string_view text, Clock::duration limit = kDeadline);
  // True once `count` complete output lines contain `text`.
  bool wait_for_lines(std::string_view text, std::size_t count, Clock::duration limit = kDeadline);
  // True once the child's output has ended (it exited, or closed both streams).
  bool wait_output_end(Clock::duration limit = kDeadline);
  std::string output() const;
  std::size_t count_lines(std::string_view text) const;

  bool send_signal(int signal);
  // The child's end, or nullopt at the deadline. Reaps it: later calls give the same status. Also
  // waits (within the same limit) until the reader has taken everything the child wrote, so
  // output() then holds its last lines; only something the child started and left holding the
  // pipe can keep the output open past that.
  std::optional<ExitStatus> wait_exit(Clock::duration limit = kDeadline);

 private:
  struct Output {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool ended = false;
  };

  static void read_output(Output& output, int fd, int stop_fd);
  std::optional<ExitStatus> reap(Clock::time_point deadline);
  bool wait_output(const std::function<bool(const Output&)>& done, Clock::duration limit);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::shared_ptr<Output> output_;
  int stop_read_ = -1;  // written to end the reader thread early
  int stop_write_ = -1;
  std::thread reader_;
};

// Starts `program` in `sandbox`; wait for kReadyLine before connecting.
std::unique_ptr<ChildProcess> start_program(const std::filesystem::path& program, const Sandbox& sandbox,
                                            const std::vector<std::string>& args = {});

// The 4-byte little-endian length that starts a frame.
std::string frame_header(std::uint32_t length);
// A whole frame: header and body.
std::string frame(std::string_view body);

// One client connection to the engine's socket, speaking length-prefixed frames.
class FrameClient {
 public:
  // ENOENT / ECONNREFUSED: nothing listens there.
  static std::expected<FrameClient, std::error_code> connect(const std::filesystem::path& socket);

  explicit FrameClient(int fd) : fd_(fd) {}
  FrameClient(FrameClient&& other) noexcept;
  FrameClient& operator=(FrameClient&& other) noexcept;
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;
  ~FrameClient();

  int fd() const { return fd_; }

  // Writes raw bytes (whole frames, fragments or garbage). False on a write error.
  bool write_all(std::string_view bytes);
  bool send_frame(std::string_view body) { return write_all(frame(body)); }
  bool send(const json::Value& message) { return send_frame(json::dump(message)); }
  // Ends our writing side; the engine sees the end of the stream.
  void shutdown_write();
  void close();

  struct Read {
    enum class Kind { frame, closed, timeout, failed } kind = Kind::failed;
    std::string body;  // the frame's body
    int error = 0;     // errno of a failed read
    std::string describe() const;
  };
  // The next whole frame, the clean end of the stream, a read error, or the deadline.
  Read read_frame(Clock::duration limit = kDeadline);
  // The next frame parsed as JSON, or a text telling what came instead.
  std::expected<json::Value, std::string> read_message(Clock::duration limit = kDeadline);

 private:
  // Fills `out` with exactly out.size() bytes.
  Read read_exact(std::string& out, Clock::time_point deadline, bool at_frame_start);

  int fd_ = -1;
};

}  // namespace orvane::test
