#pragma once
// Reads back what an ffmpeg argument list lets each input be: the file it names and the protocol
// and format options given before its "-i" (those since the previous input).

#include <cstddef>
#include <string>
#include <vector>

namespace orvane::test {

struct FfmpegInput {
  std::string target;             // the value of "-i"
  std::string protocols;          // "-protocol_whitelist", empty when not given
  std::string format_option;      // "-format_whitelist" or "-f", empty when neither is given
  std::string formats;
  bool operator==(const FfmpegInput&) const = default;
};

inline std::vector<FfmpegInput> ffmpeg_inputs(const std::vector<std::string>& args) {
  std::vector<FfmpegInput> inputs;
  FfmpegInput next;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const auto& a = args[i];
    const auto& value = args[i + 1];
    if (a == "-i") {
      next.target = value;
      inputs.push_back(next);
      next = {};
    } else if (a == "-protocol_whitelist") {
      next.protocols = value;
    } else if (a == "-format_whitelist" || a == "-f") {
      next.format_option = a;
      next.formats = value;
    } else {
      continue;
    }
    ++i;
  }
  return inputs;
}

}  // namespace orvane::test
