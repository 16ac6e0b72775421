/*
 * Reports facts about the running engine and the disk, and passes two signals, UI ready and
 * shutdown, on to the manager. The info record is built in one function and serialised in two
 * ways, as a JSON value and as finished text, so both forms of the answer carry the same fields.
 * Shutdown is spawned as a task, so its answer does not wait for the stop.
 */
#include "core/rpc/system_methods.hpp"

#include <array>
#include <filesystem>

#include "base/json/value_text.hpp"
#include "core/helpers/texts.hpp"
#include "core/helpers/versions.hpp"
#include "core/manager/manager.hpp"
#include "core/version/version.hpp"
#include "platform/disk.hpp"
#include "proto/params.hpp"
#include "proto/records.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

proto::SystemInfo system_info_of(const Manager& m) {
  proto::SystemInfo info;
  info.version = std::string(kVersion);
  info.os = std::string(kOs);
  info.data_dir = m.data_dir().string();
  info.ui_ready_at = m.ui_ready_at();
  // As last seen running them: answering never starts a program.
  info.ytdlp = cached_helper_version(kExtractor);
  info.ffmpeg = cached_helper_version(kFfmpeg);
  return info;
}

asio::awaitable<RpcResult> system_info(std::shared_ptr<Manager> m, json::Value) {
  co_return json::to_json_value(system_info_of(*m));
}

// The request clients send most often to see that the engine is there.
asio::awaitable<RpcText> system_info_text(std::shared_ptr<Manager> m, json::Value) {
  co_return json::to_value_text(system_info_of(*m));
}

asio::awaitable<RpcResult> system_ui_ready(std::shared_ptr<Manager> m, json::Value) {
  m->mark_ui_ready();
  co_return ok_value();
}

asio::awaitable<RpcResult> system_shutdown(std::shared_ptr<Manager> m, json::Value) {
  // Answer first; the engine stops once the transfers have ended.
  m->spawn_task(m->shutdown(), "shutdown");
  co_return ok_value();
}

asio::awaitable<RpcResult> system_disk_free(std::shared_ptr<Manager>, json::Value params) {
  auto p = read_params<proto::DiskFreeParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  std::filesystem::path path(p->path);
  std::error_code ec;
  // The target folder may not exist yet, so climb to the nearest ancestor that does: with only
  // "/data" present, "/data/new/a" is measured at "/data". The root is its own parent, which ends
  // the loop.
  while (!std::filesystem::exists(path, ec) && path.has_parent_path() && path.parent_path() != path) {
    path = path.parent_path();
  }
  const auto bytes = platform::available_bytes(path);
  // A size that cannot be read answers null, not an error.
  co_return json::Value{{"bytes", bytes ? json::Value(*bytes) : json::Value(nullptr)}};
}

constexpr std::array<MethodRow, 4> kSystemRows{{
    {"system.info", &system_info, &system_info_text, true},
    {"system.uiReady", &system_ui_ready},
    {"system.diskFree", &system_disk_free},
    {"system.shutdown", &system_shutdown},
}};

}  // namespace

MethodRows system_methods() { return kSystemRows; }

}  // namespace orvane::core::rpc
