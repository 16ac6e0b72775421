#pragma once
// Where the engine finds its helper programs (yt-dlp, ffmpeg, deno) and how it runs them and reads
// their versions. A helper is found through the user's path setting (yt-dlp and ffmpeg), else the
// managed copy `<data>/helpers/<name>`, else PATH (ffmpeg and deno; yt-dlp only ever runs from a
// copy the user chose or the engine checked).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "core/helpers/texts.hpp"
#include "proto/error.hpp"

namespace orvane::core {

class HelperHost;

inline constexpr std::chrono::seconds kVersionTimeLimit{30};

std::filesystem::path helpers_dir(const std::filesystem::path& data_dir);
// The helper's file name: Linux executables carry no suffix.
std::string exe_file_name(std::string_view helper);

// The user's paths for yt-dlp and ffmpeg, one process-wide pair; empty texts mean "not set".
struct HelperPathOverrides {
  std::string extractor;
  std::string ffmpeg;
};
void set_helper_path_overrides(HelperPathOverrides overrides);
HelperPathOverrides helper_path_overrides();
// Reads `media.ytdlp_path` and `media.ffmpeg_path` into the overrides.
void apply_helper_path_settings(const HelperHost& host);

// An existing file (not a folder) for the helper, or nothing. A set override decides alone.
std::optional<std::filesystem::path> helper_path(const std::filesystem::path& data_dir, std::string_view helper);

struct HelperOutput {
  std::string out;  // standard output, as UTF-8 (invalid bytes as U+FFFD)
  std::string err;  // standard error, likewise
  bool success = false;  // exit code 0
};

// Runs an outside program to its end. A program that cannot start is "helper_missing", one killed
// at its time limit "extract_failed", a cancelled one "cancelled"; a non-zero exit is `success`
// false, for the caller to judge.
boost::asio::awaitable<proto::Result<HelperOutput>> run_helper(std::filesystem::path program,
                                                               std::vector<std::string> args,
                                                               std::chrono::steady_clock::duration time_limit,
                                                               std::optional<CancellationToken> token = std::nullopt);

// The version line of an installed helper (ffmpeg: the third word of it), remembered for
// `cached_helper_version`; nothing when it is missing, fails to run or prints nothing.
boost::asio::awaitable<std::optional<std::string>> helper_version(std::filesystem::path data_dir, std::string helper);

}  // namespace orvane::core
