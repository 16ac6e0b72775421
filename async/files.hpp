#pragma once
// Whole-file writes, which end in a sync, run on the blocking pool: on an io thread the sync would
// hold up every task of that loop until the disk answers.

#include <filesystem>
#include <string>

#include <sys/types.h>

#include "async/blocking.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// `platform::replace_file` on the pool; its failure as `EngineError::io`.
boost::asio::awaitable<proto::Result<void>> replace_file_on(BlockingPool& pool, std::filesystem::path path,
                                                            std::string content, mode_t mode = 0644);

}  // namespace orvane::core
