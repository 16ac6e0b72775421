#pragma once
// Files and programs in the stream tests: writing a fixture, running ffmpeg or a shell line.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program to its end; anything but exit 0 throws.
inline void run(const std::vector<std::string>& argv) {
  const auto status = platform::run_and_wait(argv);
  if (!status || *status != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv.back());
}

}  // namespace orvane::test
