#pragma once
// Unpacking a finished archive into a new folder beside it. The manager runs it in the background
// (core/manager/archive_jobs.hpp).

#include <filesystem>

#include "async/asio.hpp"
#include "async/blocking.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// Unpacks `archive` into a new folder beside it and gives that folder. ZIP files are read inside
// the engine (file work in `pool`); what the reader cannot handle, and 7z and RAR, go to an outside
// tool. On failure the folder is removed with everything written into it.
boost::asio::awaitable<proto::Result<std::filesystem::path>> extract_archive(BlockingPool& pool,
                                                                             std::filesystem::path archive);

}  // namespace orvane::core
