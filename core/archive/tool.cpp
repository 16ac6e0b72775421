/*
 * Unpacks an archive by running an outside program and judging what it did. extract_with_tool
 * takes a program from pick_seven_zip or falls back to bsdtar, builds that program's arguments and
 * awaits the run. Only after a successful run does escaping_link walk the folder, because it
 * inspects the links the program left on disk. Failures come back as Invalid errors, and nothing
 * here removes files that were already unpacked.
 */
#include "core/archive/tool.hpp"

#include <array>
#include <vector>

#include "base/unicode.hpp"
#include "core/archive/names.hpp"
#include "core/process/run.hpp"
#include "platform/child_process.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::EngineError;

constexpr std::array<std::string_view, 3> kSevenZipNames{"7z", "7zz", "7za"};

// Scans the format list that `7z i` prints. The spaces on both sides are part of the match, so
// "Rar" inside a longer word does not count.
bool lists_rar(std::string_view info) {
  for (std::size_t at = 0; at < info.size();) {
    const auto end = std::min(info.find('\n', at), info.size());
    const auto line = info.substr(at, end - at);
    if (line.find(" Rar ") != std::string_view::npos || line.find(" Rar5 ") != std::string_view::npos) return true;
    at = end + 1;
  }
  return false;
}

// A 7-Zip that can read the archive: this system's builds may lack RAR, then bsdtar reads it.
asio::awaitable<std::optional<fs::path>> pick_seven_zip(const fs::path& archive) {
  // Only the extension decides: an archive without ".rar" takes the first program found and skips
  // the probe run.
  const bool rar = base::ascii_lower(archive.filename().string()).ends_with(".rar");
  for (auto& candidate : platform::find_programs(kSevenZipNames)) {
    if (!rar) co_return candidate;
    ProcessRequest request;
    request.program = candidate;
    request.args.emplace_back("i");
    request.time_limit = std::chrono::seconds(30);
    auto info = co_await run_process(std::move(request));
    // A probe that fails or shows no RAR support only rules out this candidate, and the loop tries
    // the next name.
    if (info && info->success() && lists_rar(info->out)) co_return candidate;
  }
  co_return std::nullopt;
}

std::vector<std::string> seven_zip_args(const fs::path& archive, const fs::path& folder) {
  // -y answers prompts nobody could see, -aou renames an extracted file whose name is taken, and
  // "--" keeps an archive name that starts with a dash from being read as a switch.
  return {"x", "-y", "-aou", "-o" + folder.string(), "--", archive.string()};
}

std::vector<std::string> tar_args(const fs::path& archive, const fs::path& folder) {
  return {"-xf", archive.string(), "-C", folder.string()};
}

}  // namespace

std::string first_error_line(std::string_view err) {
  for (std::size_t at = 0; at < err.size();) {
    // The min turns "no newline found" into the end of the text, so an unterminated last line
    // still counts and the next step ends the loop.
    const auto end = std::min(err.find('\n', at), err.size());
    const auto line = base::trim(err.substr(at, end - at));
    if (!line.empty()) return base::to_valid_utf8(line);
    at = end + 1;
  }
  return "unknown error";
}

std::optional<std::string> escaping_link(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const auto entry = it->path().lexically_relative(folder).generic_string();
    const auto target = fs::read_symlink(it->path(), ec);
    // A link whose target cannot be read is treated as one that escapes.
    if (ec || link_leaves_folder(entry, target.string())) return entry;
  }
  return std::nullopt;
}

asio::awaitable<proto::Result<void>> extract_with_tool(fs::path archive, fs::path folder) {
  ProcessRequest request;
  if (auto seven = co_await pick_seven_zip(archive)) {
    request.program = std::move(*seven);
    request.args = seven_zip_args(archive, folder);
  } else if (auto tar = platform::find_program("bsdtar")) {
    request.program = std::move(*tar);
    request.args = tar_args(archive, folder);
  } else {
    co_return std::unexpected(EngineError::invalid(std::string(kSevenZipNeeded)));
  }
  auto run = co_await run_process(std::move(request));
  // A program that was found but cannot be started gets the same message as having none.
  if (!run && run.error().failure == ProcessFailure::CannotStart) {
    co_return std::unexpected(EngineError::invalid(std::string(kSevenZipNeeded)));
  }
  if (!run) co_return std::unexpected(EngineError::invalid("could not extract: " + run.error().error.message()));
  if (!run->success()) co_return std::unexpected(EngineError::invalid("could not extract: " + first_error_line(run->err)));
  if (auto link = escaping_link(folder)) co_return std::unexpected(EngineError::invalid("unsafe path in the archive: " + *link));
  co_return proto::Result<void>{};
}

}  // namespace orvane::core
