#pragma once
// The part file of a download: positional reads and writes that need no shared file position,
// durable flushes, preallocation, and moving the finished file into place without replacing
// anything that appeared there meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvane::platform {

template <class T>
using FileResult = std::expected<T, std::error_code>;

// An open file descriptor; closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close() noexcept;
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens `path` for reading and writing, creating it when missing; never truncates. With a length,
// the file is made exactly that long: grown with real blocks where the file system allows
// (fallocate), so a full disk shows now and not in the middle of the transfer, or cut.
FileResult<FileHandle> open_part_file(const std::filesystem::path& path, std::optional<std::uint64_t> length);

// The length of an existing file; none when its metadata cannot be read.
std::optional<std::uint64_t> file_length(const std::filesystem::path& path);

// Sets the length of an open file, cutting or extending it (without allocating).
FileResult<void> set_length(const FileHandle& file, std::uint64_t length);

// Writes all of `bytes` at `offset`; a write that takes nothing is an I/O error.
FileResult<void> write_all_at(const FileHandle& file, std::string_view bytes, std::uint64_t offset);

// Reads exactly `buffer.size()` bytes at `offset`; the end of the file before that is an I/O error.
FileResult<void> read_exact_at(const FileHandle& file, std::span<char> buffer, std::uint64_t offset);

// Flushes the file's data (not its timestamps) to the device.
FileResult<void> sync_data(const FileHandle& file);
// The same for a bare descriptor.
FileResult<void> sync_descriptor(int fd);

// Renames `from` to `to` unless something exists at `to` (errc::file_exists then). Atomic where
// the file system offers it; elsewhere a hard link and an unlink. EXDEV across file systems.
FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` over `to`, replacing a file there.
FileResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `from` into a new file `to` (refusing one that exists) and flushes it. On failure the
// new file is removed.
FileResult<void> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvane::platform
