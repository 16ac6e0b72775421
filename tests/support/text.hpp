#pragma once
// Reading fixtures: a whole file, a JSON literal.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace orvane::test {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A JSON value written in a test; a typo in the test text throws.
inline json::Value j(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + std::string(text));
  return *v;
}

}  // namespace orvane::test
