/*
 * Empties a private folder, has bsdtar fill it, and returns the path of the wanted program inside.
 * The order matters: the exit status and the kinds of all entries are checked before the search,
 * so a path is handed out only from an archive that passed as a whole. Failures after the folder
 * is made become the same "missing" error, except cancellation.
 */
#include "core/helpers/unpack.hpp"

#include <sys/stat.h>

#include "core/helpers/install.hpp"
#include "core/helpers/locate.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "platform/child_process.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

proto::EngineError missing() { return proto::EngineError::media(proto::MediaFailure::HelperMissing); }

// Only folders and regular files: a link could point anywhere outside the folder.
bool only_plain_entries(const fs::path& work) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    // `symlink_status` looks at the entry itself; `status` would follow a link and report its
    // target as a regular file.
    const auto type = it->symlink_status(ec).type();
    if (ec || (type != fs::file_type::directory && type != fs::file_type::regular)) return false;
  }
  // A failed step also ends the loop, so the error is checked again: a tree that could not be
  // walked to its end is refused.
  return !ec;
}

std::optional<fs::path> find_exe(const fs::path& work, const std::string& exe_name) {
  for (const auto& file : list_files_recursive(work)) {
    std::error_code ec;
    if (file.filename() == exe_name && fs::symlink_status(file, ec).type() == fs::file_type::regular) return file;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<proto::Result<fs::path>> unpack_helper(fs::path archive, fs::path work, std::string exe_name,
                                                       CancellationToken cancel) {
  std::error_code ec;
  fs::remove_all(work, ec);
  // `create_directory` gives false for a folder that is still there, so leftovers that could not
  // be removed stop the unpacking instead of mixing with new files. The parent folder must exist
  // already. Mode 0700 keeps other users out.
  if (!fs::create_directory(work, ec) || ::chmod(work.c_str(), 0700) != 0) {
    co_return std::unexpected(proto::EngineError::io(ec ? ec : std::error_code(errno, std::generic_category())));
  }
  const auto bsdtar = platform::find_program("bsdtar");
  if (!bsdtar) co_return std::unexpected(missing());
  std::vector<std::string> args{"-xf", archive.string(), "-C", work.string()};
  // The "*" stands for the archive's top folder, so its name need not be known.
  if (exe_name.starts_with(kFfmpeg)) args.push_back("*/bin/" + exe_name);
  auto run = co_await run_helper(*bsdtar, std::move(args), kUnpackTimeLimit, cancel);
  // The token is asked because `run_helper` reports cancellation as its own error, while callers
  // here get the network layer's one.
  if (!run) co_return std::unexpected(cancel.is_cancelled() ? net::cancelled_error() : missing());
  if (!run->success || !only_plain_entries(work)) {
    log::warn(log_target::kHelpers, "helper archive refused", {{"helper", exe_name}, {"reason", run->err}});
    co_return std::unexpected(missing());
  }
  auto found = find_exe(work, exe_name);
  if (!found) co_return std::unexpected(missing());
  co_return std::move(*found);
}

}  // namespace orvane::core
