#pragma once
// Small helpers the desktop core's tests share.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orvane::test {

inline const std::filesystem::path kDesktopEngine = std::filesystem::path(ORVANE_BIN_DIR) / "orvaned";

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace orvane::test
