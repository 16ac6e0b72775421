/*
 * Reads and writes whole files through plain descriptors. A replacement goes through a temporary
 * file in the target's own folder: opened nameless or under a random name, filled, flushed, named
 * if it has no name yet, closed and renamed over the target. The other two writers work on the
 * target itself, one creating it exclusively, the other appending under a lock. They all share
 * write_all, and the readers share read_all.
 */
#include "platform/files.hpp"
#include "platform/errno.hpp"
#include "platform/io_thread.hpp"
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace orvane::platform {
namespace {

// Writes all of `bytes` at the descriptor's position.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same call is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::error_code> read_all(int fd, std::size_t limit = static_cast<std::size_t>(-1)) {
  std::string content;
  char buffer[8192];
  for (off_t at = 0; content.size() < limit;) {
    // pread counts from the start of the file whatever the descriptor's position. With a limit of
    // 10000, a full first read of 8192 bytes leaves 1808 to ask for.
    const ssize_t n = ::pread(fd, buffer, std::min(sizeof buffer, limit - content.size()), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return content;
}

// A fresh name in `dir` that no user file is likely to carry; the caller still creates it
// exclusively and tries another on EEXIST.
std::expected<std::filesystem::path, std::error_code> temporary_name(const std::filesystem::path& dir) {
  std::array<unsigned char, 8> bytes{};
  if (!secure_random(bytes)) return std::unexpected(std::make_error_code(std::errc::io_error));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".orvane-";
  for (const unsigned char b : bytes) {
    // High half first: byte 0x3f adds '3', then 'f', so 8 bytes give 16 digits.
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return dir / (name + ".tmp");
}

// A new file of its own in `dir`: nameless (O_TMPFILE) where the file system allows it, so a
// crash leaves nothing behind; else created exclusively under a fresh name.
struct TemporaryFile {
  // The struct has no destructor, so whoever holds it must close this.
  int fd = -1;
  std::filesystem::path named;  // empty while nameless
};

std::expected<TemporaryFile, std::error_code> open_temporary(const std::filesystem::path& dir, mode_t mode) {
  const int anonymous = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (anonymous >= 0) return TemporaryFile{anonymous, {}};
  // These can mean that the kernel or file system does not support O_TMPFILE, so a named file is
  // tried; other errors end the call.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(last_errno());
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto name = temporary_name(dir);
    if (!name) return std::unexpected(name.error());
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return TemporaryFile{fd, std::move(*name)};
    if (errno != EEXIST) return std::unexpected(last_errno());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Gives a nameless file a fresh name in `dir`, never over an existing one.
std::expected<std::filesystem::path, std::error_code> name_temporary(int fd, const std::filesystem::path& dir) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto name = temporary_name(dir);
    if (!name) return std::unexpected(name.error());
    // AT_SYMLINK_FOLLOW makes linkat link the open file behind the /proc entry, not the entry
    // itself.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) return std::move(*name);
    if (errno != EEXIST) return std::unexpected(last_errno());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view content,
                                                  mode_t mode) {
  expect_not_on_io_thread("replace_file");
  // rename cannot cross file systems, so the temporary file must share the target's folder. A bare
  // "a.txt" has no parent and uses ".".
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto opened = open_temporary(dir, mode);
  if (!opened) return std::unexpected(opened.error());
  TemporaryFile tmp = std::move(*opened);
  // Undoes whatever exists so far, the open descriptor, the name or both. The error arrives as an
  // argument, so it is taken before close and unlink can change errno.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (tmp.fd >= 0) ::close(tmp.fd);
    if (!tmp.named.empty()) ::unlink(tmp.named.c_str());
    return std::unexpected(ec);
  };
  if (auto written = write_all(tmp.fd, content); !written) return fail(written.error());
  // Must come before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (::fsync(tmp.fd) != 0) return fail(last_errno());
  // linkat cannot replace an existing file, so a nameless one gets a temporary name first and
  // rename does the replacing.
  if (tmp.named.empty()) {
    auto named = name_temporary(tmp.fd, dir);
    if (!named) return fail(named.error());
    tmp.named = std::move(*named);
  }
  // Taken out of `tmp` first: even a failed close may free the number, and closing it again could
  // hit another thread's file.
  const int fd = std::exchange(tmp.fd, -1);
  if (::close(fd) != 0) return fail(last_errno());
  if (std::rename(tmp.named.c_str(), path.c_str()) != 0) return fail(last_errno());
  return {};
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view content,
                                                    mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_errno());
  auto written = write_all(fd, content);
  // A close error counts only when the writing went well; otherwise the first error is kept.
  if (::close(fd) != 0 && written) written = std::unexpected(last_errno());
  // O_EXCL proved that this call made the file, so removing it cannot take someone else's.
  if (!written) ::unlink(path.c_str());
  return written;
}

std::expected<void, std::error_code> append_locked(
    const std::filesystem::path& path, const std::function<std::optional<std::string>(std::string_view)>& decide,
    mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_errno());
  std::expected<void, std::error_code> result;
  // The lock belongs to this open, so it also holds off other threads of this process that come
  // through here.
  if (::flock(fd, LOCK_EX) != 0) {
    result = std::unexpected(last_errno());
  } else if (auto content = read_all(fd); !content) {
    result = std::unexpected(content.error());
  } else if (auto addition = decide(*content)) {
    result = write_all(fd, *addition);
  }
  ::close(fd);  // also ends the lock
  return result;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit) {
  // A folder opens read-only without complaint; its error comes from the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno());
  auto content = read_all(fd, limit);
  ::close(fd);
  return content;
}

}  // namespace orvane::platform
