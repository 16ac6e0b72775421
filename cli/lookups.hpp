#pragma once
// Turning what a user types into the engine's ids, and following one download to its end.

#include <string>

#include "cli/engine.hpp"
#include "proto/records.hpp"

namespace orvane::cli {

// The first queue whose name equals `name` with ASCII letters compared without case.
boost::asio::awaitable<CliResult<proto::Queue>> resolve_queue_name(proto::IpcClient& client, std::string name);

// Every download matching `states` (null: all), read page by page.
boost::asio::awaitable<CliResult<proto::ListResult>> list_downloads(proto::IpcClient& client, json::Value states,
                                                                    const Options& options);

// The one download whose id starts with `text`; failing that, the one whose short id (last group)
// starts with it, as list and add print them.
boost::asio::awaitable<CliResult<std::string>> resolve_download_id(proto::IpcClient& client, std::string text,
                                                                   const Options& options);

// `method` with {"ids": ...}: every download for the target "all", else the one it names.
boost::asio::awaitable<CliResult<>> act_on_downloads(proto::IpcClient& client, std::string method,
                                                     std::string target, const Options& options);

// Follows the download until it completes (its path printed on stdout), fails, is paused or
// removed, with a progress line on stderr.
boost::asio::awaitable<CliResult<>> wait_with_progress(proto::IpcClient& client, std::string id, Io& io,
                                                       const Options& options);

}  // namespace orvane::cli
