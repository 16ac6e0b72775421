/*
 * Turns a request to unpack a download into a background task on the manager. A call is checked
 * first (record, existence, state, file name) and only then is the job spawned, so a refused call
 * starts nothing.
 */
#include "core/rpc/archive_methods.hpp"

#include <array>

#include "core/archive/names.hpp"
#include "core/manager/archive_jobs.hpp"
#include "core/manager/manager.hpp"
#include "proto/download_params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

// Answers at once; "archive.extracted" tells the outcome. `archive.extract` plays no part here.
asio::awaitable<RpcResult> archive_extract(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::IdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto download = m->get_download(p->id);
  if (!download) co_return engine_error(download.error());
  // The state alone is not enough: a completed download with some other kind of file name is
  // refused with the same error.
  if (download->state != proto::DownloadState::Completed || !is_extractable_archive(download->filename)) {
    co_return engine_error(proto::EngineError::invalid("only a finished archive can be extracted"));
  }
  auto archive = std::filesystem::path(download->dir) / download->filename;
  m->spawn_task(run_archive_job(m, download->id, std::move(archive)), "archive extraction");
  co_return ok_value();
}

constexpr std::array<MethodRow, 1> kArchiveRows{{
    {"archive.extract", &archive_extract},
}};

}  // namespace

MethodRows archive_methods() { return kArchiveRows; }

}  // namespace orvane::core::rpc
