#include "platform/files.hpp"
#include "platform/errno.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvane::platform {
namespace {

std::expected<void, std::error_code> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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

}  // namespace orvane::platform
