#pragma once
// What a verified update is (an NSIS installer, an MSI package, or this platform's folder of
// programs), how a ZIP of one is unpacked, and the hand-over to whatever installs it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::desktop::updater {

inline constexpr std::string_view kInvalidFormat = "invalid updater binary format";
inline constexpr std::string_view kNotInArchive = "binary for the current target not found in the archive";
// The programs a folder archive's update holds at its top level.
inline constexpr std::string_view kPrograms[] = {"orvane", "orvane-desktop", "orvane-nmh", "orvaned"};

enum class Sniffed { Zip, Nsis, Msi, Unknown };
// By the file's first bytes (eight are enough).
Sniffed sniff(std::span<const std::uint8_t> head);

enum class InstallerKind { Nsis, Msi, Folder };
struct Installer {
  InstallerKind kind;
  std::filesystem::path path;  // the installer file, or the folder holding kPrograms
};

// Unpacks `archive` into the existing empty `folder` after checking every entry: a name with a
// ".." part, an absolute name or a symbolic link refuses the whole archive before anything is
// written. Then the first top-level entry whose extension is exactly "exe" or "msi" is the
// installer; without one, a folder holding every one of kPrograms is; else kNotInArchive.
std::expected<Installer, std::string> unpack_update(const std::filesystem::path& archive, const std::filesystem::path& folder);

// The program's own arguments that go on to the next start: deep links (any page can make one)
// and the test builds' "--automation" are dropped.
std::vector<std::string> kept_arguments(std::span<const std::string> args);

// NSIS: "/P /UPDATE /R /ARGS" and the arguments for the passive mode; "/S" for "quiet", neither
// "/P" nor "/R" for "basicUi".
std::vector<std::string> nsis_parameters(std::span<const std::string> args, std::string_view install_mode = "passive");

struct CommandLine {
  std::string program;
  std::vector<std::string> parameters;
};
// msiexec.exe in %SYSTEMROOT%\System32 (plain without SYSTEMROOT): /i, the package, the mode's
// switch, /promptrestart, AUTOLAUNCHAPP=True and LAUNCHAPPARGS="…".
CommandLine msi_command(std::string_view package, std::span<const std::string> args,
                        std::optional<std::string_view> systemroot, std::string_view install_mode = "passive");

// The system's message for an errno.
std::string system_text(int error);

// The texts of the system's launch result codes (32 or less: failed).
std::string launch_error_text(int code);
// The code an errno stands for: ENOENT 2, EACCES (and a read-only or refused place) 5, ENOMEM 0;
// -1 for one without a code.
int launch_code_of_errno(int error);

inline constexpr std::string_view kPackageManaged = "ORVANE was installed by the system's package manager; update it there";
inline constexpr std::string_view kNotPackaged =
    "this copy of ORVANE was not installed from a package and cannot replace itself; install the new release by hand";

struct LaunchRequest {
  Installer installer;
  std::vector<std::string> args;           // kept_arguments
  std::optional<std::string> package_kind;  // "tar", "deb", or none
};

// Starts what installs the update. Success means it started; the caller then ends the program.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual std::expected<void, std::string> launch(const LaunchRequest& request) = 0;
};

// This platform's: a folder archive replaces the "tar" copy's program folder with one exchange of
// the two folders and starts the new desktop; Windows installers have nothing to run them.
class LinuxLauncher : public Launcher {
 public:
  // `install` is the folder of the running programs; `before_start` runs after the swap, just
  // before the new desktop starts (it gives up this program's single-instance claim).
  LinuxLauncher(std::filesystem::path install, std::function<void()> before_start = {});
  std::expected<void, std::string> launch(const LaunchRequest& request) override;

 private:
  std::filesystem::path install_;
  std::function<void()> before_start_;
};

// "<install>.previous": the folder an update replaced, kept until the new programs have started.
std::filesystem::path previous_folder(const std::filesystem::path& install);

}  // namespace orvane::desktop::updater
