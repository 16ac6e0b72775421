#pragma once
// Drives the real orvane-nmh as a browser does: a child process whose standard input takes framed
// messages and whose standard output gives framed replies. The bridge runs from a folder of its
// own (an "install"), since it finds the engine, the desktop program and its manifests beside
// itself.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {

inline const std::filesystem::path kBinDir = ORVANE_BIN_DIR;
// An origin the bridge lets in.
inline constexpr std::string_view kAllowedOrigin = "chrome-extension://gnfbelgpmkbodkpahmhkjndbfgcmkjpl/";

// A folder holding orvane-nmh and, when asked, orvaned and a test desktop program.
class Install {
 public:
  Install();
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path bridge() const { return dir() / "orvane-nmh"; }
  // The engine beside the bridge, for a bridge that has to start it.
  void add_engine();
  // tests/nmh/test_desktop.sh as orvane-desktop; it does what ORVANE_TEST_DESKTOP says.
  void add_desktop();

 private:
  TempDir dir_{"orvane-install-"};
};

class BridgeProcess {
 public:
  BridgeProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::vector<std::string>& environment);
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  // Kills its process group (the desktop programs it started included) when it still runs.
  ~BridgeProcess();

  bool write(std::string_view bytes);
  bool send(const json::Value& message) { return write(frame(json::dump(message))); }
  // Ends the bridge's input.
  void close_input();

  // The next reply's body; nullopt when output ended or the deadline passed.
  std::optional<std::string> read_reply(Clock::duration limit = kDeadline);
  std::optional<json::Value> read_json(Clock::duration limit = kDeadline);
  // One message and its reply.
  json::Value exchange(const json::Value& message, Clock::duration limit = kDeadline);
  // True when standard output ends with nothing more on it.
  bool output_ends(Clock::duration limit = kDeadline);

  // Exit status after the process ended; nullopt at the deadline.
  std::optional<ExitStatus> wait_exit(Clock::duration limit = kDeadline);
  // What it wrote to standard error; complete once it has exited.
  std::string error_text();

 private:
  bool read_exact(std::string& out, std::size_t size, Clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<ExitStatus> status_;
  std::string err_text_;
};

// The bridge as a browser starts it, in `box` (its own engine socket, home and folders).
std::unique_ptr<BridgeProcess> start_bridge(const Install& install, const Sandbox& box,
                                            const std::vector<std::string>& args = {std::string(kAllowedOrigin)});

}  // namespace orvane::test
