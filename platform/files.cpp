#include "platform/files.hpp"
#include "platform/errno.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvane::platform {
namespace {

// Writes all of `bytes` at the descriptor's position.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::error_code> read_all(int fd) {
  std::string content;
  char buffer[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

std::expected<void, std::error_code> write_file_replacing(const std::filesystem::path& path, std::string_view content,
                                                          mode_t mode) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_errno());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  if (auto written = write_all(fd, content); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(last_errno());
  if (::close(fd) != 0) {
    const auto ec = last_errno();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto ec = last_errno();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view content,
                                                    mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_errno());
  auto written = write_all(fd, content);
  if (::close(fd) != 0 && written) written = std::unexpected(last_errno());
  if (!written) ::unlink(path.c_str());
  return written;
}

std::expected<void, std::error_code> append_locked(
    const std::filesystem::path& path, const std::function<std::optional<std::string>(std::string_view)>& decide,
    mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_errno());
  std::expected<void, std::error_code> result;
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

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno());
  auto content = read_all(fd);
  ::close(fd);
  return content;
}

}  // namespace orvane::platform
