/*
 * Wraps the file system calls behind a download's files and reports most failures as error codes.
 * Reads and writes carry their own offset and loop until the whole range is done, so they neither
 * use nor move the descriptor's position. A finished file is renamed into place or copied to a
 * fresh file, and the copy counts as done only once it is flushed and closed.
 */
#include "platform/storage.hpp"

#include "platform/errno.hpp"
#include "platform/io_thread.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace orvane::platform {
namespace {

std::error_code short_io_error() { return std::make_error_code(std::errc::io_error); }

// The kernel caps one read or write at about 2 GiB.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

FileResult<std::uint64_t> length_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_errno());
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; the check above keeps a
    // self-move from closing the file.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileHandle::close() noexcept {
  // `fd_` becomes -1 in the same step, so a second close or the destructor cannot hit a number the
  // system has given out again.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

FileResult<FileHandle> open_part_file(const std::filesystem::path& path, std::optional<std::uint64_t> length) {
  FileHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(last_errno());
  if (!length) return file;
  const auto current = length_of(file.fd());
  if (!current) return std::unexpected(current.error());
  if (*current == *length) return file;
  if (*current < *length) {
    // Only the missing tail is allocated: growing from 300 to 1000 bytes asks for 700 at offset
    // 300.
    const int rc = ::fallocate(file.fd(), 0, static_cast<off_t>(*current), static_cast<off_t>(*length - *current));
    if (rc == 0) return file;
    // Only a file system without the call falls back to a plain (sparse) length.
    if (errno != EOPNOTSUPP && errno != ENOSYS) return std::unexpected(last_errno());
  }
  // Reached when the file is too long, or when it is too short and the file system cannot
  // preallocate.
  if (auto cut = set_length(file, *length); !cut) return std::unexpected(cut.error());
  return file;
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

FileResult<void> set_length(const FileHandle& file, std::uint64_t length) {
  while (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(last_errno());
  }
  return {};
}

FileResult<void> write_all_at(const FileHandle& file, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    // One call may take less than asked. If it takes 4096 of 10000 bytes, the next round writes
    // the other 5904 at an offset 4096 higher.
    const ssize_t n = ::pwrite(file.fd(), bytes.data(), std::min(bytes.size(), kMaxIo), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return std::unexpected(short_io_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

FileResult<void> read_exact_at(const FileHandle& file, std::span<char> buffer, std::uint64_t offset) {
  while (!buffer.empty()) {
    const ssize_t n = ::pread(file.fd(), buffer.data(), std::min(buffer.size(), kMaxIo), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    // Zero means the end of the file. The front of the caller's buffer may already be filled by
    // then.
    if (n == 0) return std::unexpected(short_io_error());
    buffer = buffer.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

FileResult<void> sync_data(const FileHandle& file) { return sync_descriptor(file.fd()); }

FileResult<void> sync_descriptor(int fd) {
  // Checked first because the flush can block for long.
  expect_not_on_io_thread("sync");
  if (::fdatasync(fd) != 0) return std::unexpected(last_errno());
  return {};
}

FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two errors are taken to mean that the flag is not supported. Others, an existing target
  // among them, are final.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_errno());
  // No RENAME_NOREPLACE here: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_errno());
  // Both names now lead to the same file. If the old one cannot be removed, the new one is taken
  // back, so that a failed move leaves the file under its old name.
  if (::unlink(from.c_str()) != 0) {
    const auto ec = last_errno();
    ::unlink(to.c_str());
    return std::unexpected(ec);
  }
  return {};
}

FileResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_errno());
  return {};
}

FileResult<void> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  FileHandle in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(last_errno());
  // O_EXCL refuses an existing name. That error returns before `fail` comes into play, so a file
  // that was already there is not deleted.
  FileHandle out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(last_errno());
  auto fail = [&](std::error_code ec) -> FileResult<void> {
    out.close();
    ::unlink(to.c_str());
    return std::unexpected(ec);
  };
  // The kernel copies between file systems itself; older kernels refuse and we copy by hand.
  bool by_hand = false;
  for (;;) {
    // With null offsets the call uses and advances both descriptors' own positions, so each round
    // goes on where the last one stopped.
    const ssize_t n = ::copy_file_range(in.fd(), nullptr, out.fd(), nullptr, kMaxIo, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      by_hand = true;
      break;
    }
    return fail(last_errno());
  }
  if (by_hand) {
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t offset = 0;
    // The kernel may have copied a part before it refused. The new file's length tells how much
    // arrived: with 3 MiB written, the first read starts at 3 MiB.
    if (auto len = length_of(out.fd()); len) offset = *len;
    for (;;) {
      const ssize_t n = ::pread(in.fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_errno());
      }
      if (n == 0) break;
      if (auto w = write_all_at(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), offset); !w) {
        return fail(w.error());
      }
      offset += static_cast<std::uint64_t>(n);
    }
  }
  // Flushed before success is reported, so a caller may then remove the source.
  if (auto synced = sync_data(out); !synced) return fail(synced.error());
  // Closed here and not by the destructor, because some file systems report a failed write only on
  // close. The handle gives up the descriptor first, so it is not closed twice.
  if (::close(out.release()) != 0) {
    const auto ec = last_errno();
    ::unlink(to.c_str());
    return std::unexpected(ec);
  }
  return {};
}

}  // namespace orvane::platform
