#pragma once
// What every arm of `orvane` shares: its streams, its tunables and typed calls to the engine.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "base/json/json.hpp"
#include "cli/text.hpp"
#include "proto/decode.hpp"
#include "proto/client/engine_start.hpp"
#include "proto/client/ipc_client.hpp"

namespace orvane::cli {

struct Io {
  std::ostream& out;
  std::ostream& err;
  bool out_tty = false;  // human output escapes remote texts on a terminal
  bool err_tty = false;

  // A text that came from outside, for human output on stdout.
  std::string remote(std::string_view text) const { return out_tty ? escape_controls(text) : std::string(text); }
};

struct Options {
  proto::StartPolicy start;
  std::chrono::milliseconds watch_interval{1000};
  // A wait re-reads its download when this passes without a decisive event: the engine skips
  // events for a connection that falls behind, the final one included.
  std::chrono::milliseconds reread_after{5000};
  // Downloads asked for per "download.list" call, so no reply nears the frame limit.
  std::uint32_t page_size = 2000;
};

// An engine call's failure as a command's: its message, exit code 1 (2 for a request too large
// to send, which the user can change).
CliError from_rpc(const proto::RpcError& error);

boost::asio::awaitable<CliResult<json::Value>> call(proto::IpcClient& client, std::string method,
                                                    json::Value params);

// The call's result decoded; a result that does not decode fails with -32700.
template <class T, class Decode>
boost::asio::awaitable<std::expected<T, proto::RpcError>> call_typed(proto::IpcClient& client, std::string method,
                                                                     json::Value params, Decode decode) {
  auto result = co_await client.call(std::move(method), std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  json::Read<T> typed = decode(*result);
  if (!typed) co_return std::unexpected(proto::RpcError{proto::kParseErrorCode, typed.error().message, std::nullopt});
  co_return std::move(*typed);
}

}  // namespace orvane::cli
