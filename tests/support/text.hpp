#pragma once
// Reading fixtures: a whole file, a JSON literal, what a tool prints; bytes to serve.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "platform/child_process.hpp"

namespace orvane::test {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Everything a program writes to its standard output; empty when it cannot start.
inline std::string output_of(const std::string& program, const std::vector<std::string>& args) {
  auto child = platform::spawn_child(program, args, platform::ChildOutput::Capture);
  if (!child) return {};
  auto out = child->take_stdout();
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  (void)child->wait();
  return text;
}

// Bytes without a short period, so a piece written at a wrong offset never matches by chance.
inline std::string unique_bytes(std::size_t size, std::uint64_t seed = 24) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = gen();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(word >> (8 * k));
  }
  return out;
}

// A JSON value written in a test; a typo in the test text throws.
inline json::Value j(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + std::string(text));
  return *v;
}

}  // namespace orvane::test
