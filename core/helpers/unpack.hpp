#pragma once
// Unpacking a helper's release archive with bsdtar into a working folder of its own. bsdtar runs
// without -P, so it refuses members with ".." and strips leading "/"; an archive it refused a
// member of, or one holding links or special files, is refused whole, so nothing outside the
// folder is written and nothing found through a link is installed.

#include <filesystem>
#include <string>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// Empties `work`, unpacks `archive` into it and gives the first regular file named `exe_name`
// (for ffmpeg only "*/bin/ffmpeg" is unpacked). "helper_missing" when bsdtar is missing, fails or
// refuses a member, the archive is unsafe, or the program is not in it; the cancellation error
// when `cancel` ends bsdtar. The caller removes `work`.
boost::asio::awaitable<proto::Result<std::filesystem::path>> unpack_helper(std::filesystem::path archive,
                                                                           std::filesystem::path work,
                                                                           std::string exe_name, CancellationToken cancel);

}  // namespace orvane::core
