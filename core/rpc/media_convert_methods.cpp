#include "core/rpc/media_convert_methods.hpp"

#include <array>

#include "base/url.hpp"
#include "core/manager/convert_jobs.hpp"
#include "core/manager/manager.hpp"
#include "proto/media_convert_params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

// Nothing is stored; the title and page come from a web page and are shown as text only.
asio::awaitable<RpcResult> media_report(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::MediaReportParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (!base::is_web_address(p->url)) co_return engine_error(proto::EngineError::invalid("invalid URL"));
  m->emit(proto::event::MediaFound{
      .url = std::move(p->url), .kind = p->kind, .title = std::move(p->title), .page_url = std::move(p->page_url)});
  co_return ok_value();
}

// Answers before the conversion runs; "media.converted" tells how it ended.
asio::awaitable<RpcResult> media_convert(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::ConvertParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (p->to != "compress" && p->to != "mp4") {
    co_return engine_error(proto::EngineError::invalid("unknown conversion: " + p->to));
  }
  auto download = m->get_download(p->id);
  if (!download) co_return engine_error(download.error());
  if (download->state != proto::DownloadState::Completed) {
    co_return engine_error(proto::EngineError::invalid("only a finished download can be converted"));
  }
  if (!claim_conversion(download->id)) {
    co_return engine_error(proto::EngineError::invalid("this video is already being converted"));
  }
  // Only the event shows the work; the row stays "completed".
  auto shown = *download;
  shown.state = proto::DownloadState::Merging;
  m->emit(proto::event::DownloadUpdated{.download = std::move(shown)});
  m->spawn_task(run_conversion(m, std::move(*download), std::move(p->to)), "media conversion");
  co_return ok_value();
}

constexpr std::array<MethodRow, 2> kMediaConvertRows{{
    {"media.report", &media_report},
    {"media.convert", &media_convert},
}};

}  // namespace

MethodRows media_convert_methods() { return kMediaConvertRows; }

}  // namespace orvane::core::rpc
