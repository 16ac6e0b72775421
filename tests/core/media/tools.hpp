#pragma once
// The system's ffmpeg and ffprobe as the media tests run them: to make short media and to read
// back what a file holds.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "core/process/run.hpp"
#include "tests/support/run_coro.hpp"

namespace orvane::test {

inline core::ProcessResult run_tool(const std::filesystem::path& program, std::vector<std::string> args) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  auto out = run_coro(io, core::run_process({.program = program, .args = std::move(args), .time_limit = 120s}));
  if (!out) throw std::runtime_error("could not run " + program.string());
  return *out;
}

inline void make(const std::filesystem::path& program, std::vector<std::string> args) {
  const auto run = run_tool(program, std::move(args));
  ASSERT_TRUE(run.success()) << program << ": " << run.err;
}

inline void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> full = {"-nostdin", "-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  make("ffmpeg", full);
}

inline json::Value ffprobe(const std::filesystem::path& file) {
  const auto run = run_tool("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()});
  EXPECT_TRUE(run.success()) << run.err;
  return json::parse(run.out).value_or(json::Value());
}

}  // namespace orvane::test
