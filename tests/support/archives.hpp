#pragma once
// Archives made by the tests: ZIP files written entry by entry (any name, links, folders) with
// libzip, a stored RAR4 file (no RAR writer exists on this system), and the archiving tools run
// from an argument vector. Users link PkgConfig::LIBZIP.

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orvane::test {

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<mode_t> unix_mode;  // S_IFLNK | 0777 makes a link whose target is `data`
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const auto index = e.name.ends_with('/') ? zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW)
                                             : zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    if (e.name.ends_with('/')) zip_source_free(src);
    if (index < 0) throw std::runtime_error("zip add failed: " + e.name);
    if (e.unix_mode) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*e.unix_mode) << 16);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

inline std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A RAR 4 archive whose files are stored uncompressed.
inline void write_stored_rar(const std::filesystem::path& path, const std::vector<ZipEntry>& files) {
  auto le = [](std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto block = [&](std::string body) {  // body starts with HEAD_TYPE
    std::string head;
    le(head, crc32_of(body) & 0xFFFF, 2);
    return head + body;
  };
  std::string out("Rar!\x1A\x07\x00", 7);
  std::string main;
  le(main, 0x73, 1), le(main, 0, 2), le(main, 13, 2), le(main, 0, 6);
  out += block(main);
  for (const auto& f : files) {
    std::string h;
    le(h, 0x74, 1), le(h, 0x8000, 2), le(h, 32 + f.name.size(), 2);
    le(h, f.data.size(), 4), le(h, f.data.size(), 4), le(h, 0, 1), le(h, crc32_of(f.data), 4);
    le(h, 0x00210000, 4), le(h, 20, 1), le(h, 0x30, 1), le(h, f.name.size(), 2), le(h, 0x20, 4);
    h += f.name;
    out += block(h) + f.data;
  }
  out += std::string("\xC4\x3D\x7B\x00\x40\x07\x00", 7);
  std::ofstream(path, std::ios::binary) << out;
}

// Runs a tool to its end; throws when it does not exit with 0.
inline void run_tool(const std::vector<std::string>& argv) {
  auto status = platform::run_and_wait(argv);
  if (!status || *status != 0) throw std::runtime_error("tool failed: " + argv.front());
}

// A folder holding links to the named programs of /usr/bin, for a PATH that offers only those.
inline std::filesystem::path tool_folder(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  std::filesystem::create_directories(folder);
  for (const auto& n : names) std::filesystem::create_symlink("/usr/bin/" + n, folder / n);
  return folder;
}

}  // namespace orvane::test
