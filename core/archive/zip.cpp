/*
 * Unpacks a ZIP through libzip, entry by entry, straight into the target folder. unpack_zip opens
 * the archive, compares the declared sizes with the free room, then hands each index to
 * unpack_entry and stops at the first error, leaving earlier entries on disk. The room check
 * relies on declared sizes, so copy_entry holds each file to its own. Handles are owned by
 * unique_ptr types, which close them on each early return.
 */
#include "core/archive/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include "core/archive/names.hpp"
#include "platform/child_process.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using proto::EngineError;

// Caps the buffer for a link's target, so the size an entry declares never decides the allocation.
constexpr std::size_t kMaxLinkTarget = 4096;

struct ArchiveCloser {
  // zip_discard closes without writing anything back, which suits an archive opened read-only.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipHandle = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

// Copies the message into the result, since the text belongs to `error` and goes away with it. The
// "unsupported zip: " prefix marks the cases the caller may pass to an outside tool, so keep it in
// step with the header.
EngineError reader_error(zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  const std::string text = zip_error_strerror(error);
  switch (code) {
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_MULTIDISK:  // a split set: "set.zip" with "set.z01" and on beside it
      return EngineError::invalid("unsupported zip: " + text);
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_CRC:
    case ZIP_ER_MEMORY:
      return EngineError::io(text);
    default:
      return EngineError::invalid("damaged zip: " + text);
  }
}

EngineError unsafe(std::string_view name) { return EngineError::invalid("unsafe path in the archive: " + std::string(name)); }

std::expected<ZipHandle, EngineError> open_archive(const fs::path& archive) {
  int code = 0;
  ZipHandle za(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (za) return za;
  // zip_open reports failure as a bare code, so an error object is built around it to get the
  // text. reader_error has to run before zip_error_fini frees that object.
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  auto e = reader_error(&error);
  zip_error_fini(&error);
  return std::unexpected(std::move(e));
}

bool is_link(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) return false;
  // Unix archivers keep the file mode in the upper 16 bits: 0xA1FF0000 shifts down to octal
  // 120777, whose type bits 120000 mean a symbolic link. Entries from other systems are not taken
  // for links.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// The declared sizes of all entries against the room on the volume.
proto::Result<void> check_room(zip_t* za, std::optional<std::uint64_t> room) {
  if (!room) return {};
  std::uint64_t total = 0;
  const auto count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return std::unexpected(reader_error(zip_get_error(za)));
    // An entry without a declared size adds nothing here; unpack_entry then passes 0 to
    // copy_entry, which refuses any data from it. With room for 100 bytes, sizes 60 and 40 pass,
    // while 60 and 41 fail at the second entry.
    if ((st.valid & ZIP_STAT_SIZE) != 0) total += st.size;
    if (total > *room) return std::unexpected(EngineError::disk_full());
  }
  return {};
}

// Copies the entry's data to `out`, which must not exist as a link. More bytes than the entry
// declares is a damaged archive: the declared sizes are what the room was checked against.
proto::Result<void> copy_entry(zip_file_t* entry, std::uint64_t declared, const fs::path& out) {
  // O_NOFOLLOW makes the open fail if the last path component is a link, and O_TRUNC lets a later
  // entry of the same name replace an earlier one.
  platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  std::array<char, 64 * 1024> buffer;
  std::uint64_t written = 0;
  for (;;) {
    const auto n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(EngineError::io(zip_error_strerror(zip_file_get_error(entry))));
    if (n == 0) return {};
    written += static_cast<std::uint64_t>(n);
    // Tested before the block is written, so an entry that declares 10 bytes and yields 12 leaves
    // an empty file.
    if (written > declared) return std::unexpected(EngineError::invalid("damaged zip: an entry is longer than it says"));
    // write may take only part of the block, so the loop continues from `done`; an interrupted
    // call is simply repeated.
    for (zip_int64_t done = 0; done < n;) {
      const auto w = ::write(fd.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
      }
      done += w;
    }
  }
}

proto::Result<void> create_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  return {};
}

std::string read_link_target(zip_file_t* entry) {
  std::string target(kMaxLinkTarget, '\0');
  const auto n = zip_fread(entry, target.data(), target.size());
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return target;
}

proto::Result<void> unpack_entry(zip_t* za, zip_uint64_t i, const fs::path& folder) {
  // Opened before any path is created, so an entry libzip cannot open leaves no folder or file of
  // its own.
  EntryHandle entry(zip_fopen_index(za, i, 0));
  if (!entry) return std::unexpected(reader_error(zip_get_error(za)));
  // The decoded name becomes the path, while the raw bytes only tell whether it ends in a
  // separator. Both strings belong to the archive and must not be freed.
  const char* decoded = zip_get_name(za, i, ZIP_FL_ENC_GUESS);
  const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
  if (decoded == nullptr || raw == nullptr) return std::unexpected(reader_error(zip_get_error(za)));
  const std::string_view name(decoded);
  const auto enclosed = enclosed_entry_path(name);
  if (!enclosed) return std::unexpected(unsafe(name));
  const fs::path out = folder / *enclosed;
  const std::string_view raw_name(raw);
  if (raw_name.ends_with('/') || raw_name.ends_with('\\')) return create_folders(out);
  if (is_link(za, i)) {
    // A link that stays inside is left out without an error, so the unpacked folder lacks it.
    if (link_leaves_folder(*enclosed, read_link_target(entry.get()))) return std::unexpected(unsafe(name));
    return {};
  }
  // An empty path means `folder` itself, which a folder entry may name but a file may not.
  if (enclosed->empty()) return std::unexpected(unsafe(name));
  // Archives need not list a folder before the files in it.
  if (auto made = create_folders(out.parent_path()); !made) return made;
  zip_stat_t st;
  if (zip_stat_index(za, i, 0, &st) != 0) return std::unexpected(reader_error(zip_get_error(za)));
  return copy_entry(entry.get(), (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0, out);
}

}  // namespace

proto::Result<void> unpack_zip(const fs::path& archive, const fs::path& folder, std::optional<std::uint64_t> room) {
  auto za = open_archive(archive);
  if (!za) return std::unexpected(std::move(za.error()));
  if (auto fits = check_room(za->get(), room); !fits) return fits;
  const auto count = zip_get_num_entries(za->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto done = unpack_entry(za->get(), static_cast<zip_uint64_t>(i), folder); !done) return done;
  }
  return {};
}

}  // namespace orvane::core
