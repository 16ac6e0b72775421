/*
 * Turns a downloaded update into a running one. The first bytes of a file tell its format, a ZIP
 * is unpacked into an empty folder only after all its names were checked, and what lies at its top
 * level decides which installer it is. For Windows installers the code builds parameter lists
 * without running them. On Linux the launcher copies the programs into a staging folder beside the
 * installed one, exchanges the two in one step and spawns the new desktop. Failures travel as
 * text, with errno values mapped through the launch codes where one fits.
 */
#include "desktop/updater/installer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <zip.h>

#include "proto/client/engine_start.hpp"

// Handed to posix_spawn, so the new desktop inherits this process's environment.
extern char** environ;

namespace orvane::desktop::updater {

namespace fs = std::filesystem;

std::string system_text(int error) { return proto::os_error_text({error, std::generic_category()}); }

namespace {

struct ZipCloser {
  // The archive is only read, so it is discarded rather than closed: zip_close would be the call
  // that writes changes back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The extension after the last dot, exactly as written; none for ".exe" and names without one.
std::string_view extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// True for a name that could land outside the target folder. Both slashes count as separators, and
// whole parts are compared, so "a/../b" is refused while "a..b" passes. An empty name is refused
// too.
bool leaves_folder(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // a drive letter
  std::size_t start = 0;
  // The loop runs one step past the end so that the last part is tested as well: in "a/.." the
  // part from index 2 is compared when i reaches 4.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool is_link(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) return false;
  // Unix archivers keep the file mode in the upper 16 bits, so attributes of 0xA1FF0000 give mode
  // 0xA1FF, whose type bits 0xA000 are S_IFLNK. For other systems those bits have no such meaning,
  // hence the opsys test first.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::expected<void, std::string> write_entry(zip_t* za, zip_uint64_t i, const fs::path& out) {
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(za, i, 0));
  if (!entry) return std::unexpected(std::string(zip_strerror(za)));
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and
  // O_NOFOLLOW refuses a link at the final name. The mode lacks execute permission; copy_program
  // sets that on the installed copies.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) {
      ::close(fd);
      return std::unexpected(std::string(zip_file_strerror(entry.get())));
    }
    if (n == 0) break;
    // write may take fewer bytes than offered, so the rest is offered again from `done`.
    for (zip_int64_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(fd);
        return std::unexpected(system_text(e));
      }
      done += w;
    }
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace

Sniffed sniff(std::span<const std::uint8_t> h) {
  auto starts = [&h](std::initializer_list<std::uint8_t> bytes) {
    // The size test comes first, so a head shorter than a pattern simply does not match it; an
    // empty one ends as Unknown.
    return h.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), h.begin());
  };
  if (starts({0x50, 0x4B, 0x03, 0x04}) || starts({0x50, 0x4B, 0x05, 0x06}) || starts({0x50, 0x4B, 0x07, 0x08}) ||
      starts({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04})) {
    return Sniffed::Zip;
  }
  if (starts({'M', 'Z'})) return Sniffed::Nsis;
  if (starts({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return Sniffed::Msi;
  return Sniffed::Unknown;
}

std::expected<Installer, std::string> unpack_update(const fs::path& archive, const fs::path& folder) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    // A failed zip_open leaves no archive to ask for its error, only the code. The text is copied
    // into a string before zip_error_fini frees what it pointed to.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  // Every name is checked before the first byte is written.
  for (zip_int64_t i = 0; i < count; ++i) {
    // Raw means the name's bytes come unconverted, so the name checked is the name written. A
    // missing name becomes the empty one, which leaves_folder refuses.
    const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    std::string name = raw ? raw : "";
    if (leaves_folder(name)) return std::unexpected(fmt::format("the update archive holds an entry outside its folder: {}", name));
    if (is_link(za.get(), static_cast<zip_uint64_t>(i))) {
      return std::unexpected(fmt::format("the update archive holds a symbolic link: {}", name));
    }
    // Each entry either returns an error or is pushed, so names[i] stays the name of entry i for
    // the second loop.
    names.push_back(std::move(name));
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string& name = names[static_cast<std::size_t>(i)];
    fs::path out = folder / fs::path(name).relative_path();
    std::error_code ec;
    if (name.ends_with('/')) {
      fs::create_directories(out, ec);
      if (ec) return std::unexpected(system_text(ec.value()));
      continue;
    }
    // An archive need not list a folder before the files in it, so parents are made on demand.
    fs::create_directories(out.parent_path(), ec);
    if (ec) return std::unexpected(system_text(ec.value()));
    if (auto written = write_entry(za.get(), static_cast<zip_uint64_t>(i), out); !written) return std::unexpected(written.error());
  }
  // Archive order decides: with "notes.txt", "setup.msi", "setup.exe" the MSI wins. An installer
  // inside a subfolder is passed over.
  for (const auto& name : names) {
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) continue;
    auto ext = extension(name);
    if (ext == "exe") return Installer{InstallerKind::Nsis, folder / name};
    if (ext == "msi") return Installer{InstallerKind::Msi, folder / name};
  }
  for (auto program : kPrograms) {
    // The whole entry name must match, so "bin/orvane" does not stand in for "orvane".
    if (std::ranges::find(names, program) == names.end()) return std::unexpected(std::string(kNotInArchive));
  }
  return Installer{InstallerKind::Folder, folder};
}

std::vector<std::string> kept_arguments(std::span<const std::string> args) {
  std::vector<std::string> kept;
  for (const auto& arg : args) {
    // Seven characters are the length of "orvane:"; a shorter argument yields itself and cannot
    // match. Lowering ASCII letters by hand catches "ORVANE:open" too, whatever the locale.
    std::string head = arg.substr(0, 7);
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (head == "orvane:" || arg == "--automation") continue;
    kept.push_back(arg);
  }
  return kept;
}

// A mode other than "quiet" and "basicUi" is treated as passive. For "quiet" and one argument
// "--x" the result is /S, /UPDATE, /R, /ARGS, --x; "/ARGS" is there even when no arguments follow.
std::vector<std::string> nsis_parameters(std::span<const std::string> args, std::string_view install_mode) {
  std::vector<std::string> out;
  if (install_mode == "quiet") {
    out = {"/S", "/UPDATE", "/R"};
  } else if (install_mode == "basicUi") {
    out = {"/UPDATE"};
  } else {
    out = {"/P", "/UPDATE", "/R"};
  }
  out.emplace_back("/ARGS");
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

CommandLine msi_command(std::string_view package, std::span<const std::string> args,
                        std::optional<std::string_view> systemroot, std::string_view install_mode) {
  CommandLine line;
  line.program = systemroot ? fmt::format("{}\\System32\\msiexec.exe", *systemroot) : std::string("msiexec.exe");
  std::string_view mode = install_mode == "quiet" ? "/quiet" : install_mode == "basicUi" ? "/qb+" : "/passive";
  // The arguments become one property value: "--a" and "b" give LAUNCHAPPARGS="--a b".
  std::string joined;
  for (const auto& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  line.parameters = {"/i", std::string(package), std::string(mode), "/promptrestart", "AUTOLAUNCHAPP=True",
                     fmt::format("LAUNCHAPPARGS=\"{}\"", joined)};
  return line;
}

std::string launch_error_text(int code) {
  switch (code) {
    case 0: return "the system is out of memory or resources";
    case 2: case 3: return system_text(ENOENT);
    case 5: return system_text(EACCES);
    case 8: return system_text(ENOMEM);
    case 11: return system_text(ENOEXEC);
    case 26: return "a sharing violation occurred";
    case 27: case 31: return "no application is associated with the installer";
    case 28: case 29: case 30: return "the DDE transaction failed";
    case 32: return "the specified DLL was not found";
    default: return fmt::format("ShellExecuteW failed with code {}", code);
  }
}

// Several errnos share a code, so a detail can be lost on the way to text: EROFS becomes 5, which
// launch_error_text words as EACCES. Callers must test for -1 before asking for that text.
int launch_code_of_errno(int error) {
  switch (error) {
    case ENOENT: case ENOTDIR: return 2;
    case EACCES: case EPERM: case EROFS: return 5;
    case ENOMEM: return 0;
    case ENOEXEC: return 11;
    case ETXTBSY: case EBUSY: return 26;
    default: return -1;
  }
}

fs::path previous_folder(const fs::path& install) {
  fs::path p = install;
  // += extends the last name, giving "/opt/orvane.previous"; the / operator would put the folder
  // inside the installation. The path must therefore carry no trailing slash, which parent_path()
  // and filename() in launch rely on too.
  p += ".previous";
  return p;
}

LinuxLauncher::LinuxLauncher(fs::path install, std::function<void()> before_start)
    : install_(std::move(install)), before_start_(std::move(before_start)) {}

namespace {

// The code's text where the error has one, else the system's own message.
std::string errno_text(int error) {
  int code = launch_code_of_errno(error);
  return code < 0 ? system_text(error) : launch_error_text(code);
}

// Copies `from` to the new file `to` (mode 0755) and syncs it.
int copy_program(const fs::path& from, const fs::path& to) {
  // Returns 0 or an errno. A half-written target is left for the caller, whose fail() removes the
  // whole staging folder.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  int error = 0;
  std::array<char, 256 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; only the latter sets `error`.
    if (n <= 0) {
      if (n < 0) error = errno;
      break;
    }
    for (ssize_t done = 0; done < n && !error;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) error = errno;
      else done += w;
    }
    if (error) break;
  }
  if (!error && ::fchmod(out, 0755) != 0) error = errno;  // the umask may have taken bits
  // The data must reach the disk before the folders are exchanged, or a power loss could leave new
  // names on incomplete programs.
  if (!error && ::fsync(out) != 0) error = errno;
  ::close(in);
  // The descriptor is closed in any case, but an earlier error is the one reported.
  if (::close(out) != 0 && !error) error = errno;
  return error;
}

int sync_folder(const fs::path& folder) {
  // Syncing a file does not cover its directory entry; the folder itself has to be synced for
  // created or renamed names to last.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  return error;
}

}  // namespace

std::expected<void, std::string> LinuxLauncher::launch(const LaunchRequest& request) {
  if (request.installer.kind != InstallerKind::Folder) return std::unexpected(launch_error_text(31));
  if (request.package_kind == "deb") return std::unexpected(std::string(kPackageManaged));
  // An absent package kind equals neither string, so it ends here as well.
  if (request.package_kind != "tar") return std::unexpected(std::string(kNotPackaged));

  struct stat install_stat {};
  if (::stat(install_.c_str(), &install_stat) != 0) return std::unexpected(errno_text(errno));
  // A folder the user may not change stays as it is: nothing is staged beside it.
  if (::access(install_.c_str(), W_OK) != 0) return std::unexpected(errno_text(errno));
  const fs::path parent = install_.parent_path();
  // Staging in the parent folder keeps the rename within one file system. For "/opt/orvane" the
  // pattern is "/opt/.orvane.update-XXXXXX", and mkdtemp writes the final letters into the string
  // itself, so `staging` is taken from it afterwards.
  std::string pattern = (parent / fmt::format(".{}.update-XXXXXX", install_.filename().native())).native();
  if (!::mkdtemp(pattern.data())) return std::unexpected(errno_text(errno));
  const fs::path staging = pattern;
  // For use before the exchange only: after it the staging name holds the old programs. The errno
  // comes in as an argument, so the removal cannot overwrite it.
  auto fail = [&staging](int error) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(errno_text(error));
  };
  for (auto program : kPrograms) {
    if (int e = copy_program(request.installer.path / program, staging / program)) return fail(e);
  }
  // mkdtemp creates the folder for its owner alone (0700). Without the old folder's mode, other
  // users could not enter the installation after the swap.
  if (::chmod(staging.c_str(), install_stat.st_mode & 07777) != 0) return fail(errno);
  if (int e = sync_folder(staging)) return fail(e);
  // The exchange is atomic, so the install path names a complete folder at every moment. If it
  // fails, the installation is untouched and the staging folder goes.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_.c_str(), RENAME_EXCHANGE) != 0) return fail(errno);
  // The staging name now holds the old programs: kept beside the new ones until they have started.
  const fs::path previous = previous_folder(install_);
  // `ec` is not examined: the new programs are already in place, and a failed rename just leaves
  // the old ones under the staging name.
  std::error_code ec;
  fs::remove_all(previous, ec);
  fs::rename(staging, previous, ec);
  (void)sync_folder(parent);

  if (before_start_) before_start_();
  const fs::path desktop = install_ / "orvane-desktop";
  std::vector<std::string> argv_text{desktop.native()};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  // The pointers refer into argv_text, so they are taken only once it is complete; adding a string
  // later could move the others. posix_spawn needs the closing null.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the new desktop from this program's terminal and process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, desktop.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno. The swap stays in place when
  // the start fails.
  if (spawned != 0) return std::unexpected(errno_text(spawned));
  return {};
}

}  // namespace orvane::desktop::updater
