#pragma once
// Recording a live stream: a recorder program (ffmpeg on a live playlist, or the extractor on a
// live page) writes "<stem>.live.<ext>" into a folder until the stream ends or the user stops it;
// its size is the progress, a stop ends the recorder's whole process group, and the recording is
// then remuxed without re-encoding into MP4, else MKV, else kept as it is. A stop is no failure.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "core/transfer/job.hpp"
#include "proto/error.hpp"

namespace orvane::core {

struct LiveRecording {
  std::filesystem::path program;  // the recorder
  std::vector<std::string> args;  // make it write `dir` / "<stem>.live.<ext>"
  std::filesystem::path dir;
  std::string stem;
  std::filesystem::path ffmpeg;  // for the remux
  CancellationToken cancel;      // fired: stop recording and finish what was recorded
  std::shared_ptr<TaskProgress> progress;
  std::shared_ptr<Timers> timers;  // the 500 ms progress tick; none: the steady clock
  std::optional<std::string> final_stem;  // the remuxed file's stem; none: `stem`
  bool overwrite = false;  // the remux replaces a file of its name instead of numbering
};

// The first entry of `dir` (by name, for a stable choice) whose name is valid UTF-8, begins with
// `prefix` and does not end in ".part".
std::optional<std::filesystem::path> find_live_output(const std::filesystem::path& dir, std::string_view prefix);

// The finished file: the remuxed "<stem>.mp4" or "<stem>.mkv" (" (n)" before the extension when
// the name is taken and `overwrite` is off), else the recording itself. Media
// "helper_missing" when the recorder does not start, "extract_failed" when it recorded nothing.
boost::asio::awaitable<proto::Result<std::filesystem::path>> record_live_stream(LiveRecording recording);

// ffmpeg's arguments for the remux of the recording `from` into `to`. A recorder may have written
// a site's bytes as they came, so `from` is read as media only: a playlist there opens nothing.
std::vector<std::string> remux_arguments(const std::filesystem::path& from, const std::filesystem::path& to,
                                         std::string_view extension);

// Header lines for ffmpeg's "-headers": "Name: value\n" for each header whose value is printable
// ASCII or tab, so no value can end a line early.
std::string ffmpeg_header_text(const HeaderMap& headers);

}  // namespace orvane::core
