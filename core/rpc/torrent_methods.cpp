/*
 * Checks requests about torrent downloads and Metalink documents, then hands the work to the
 * manager. The torrent handlers read their params, load the download and refuse one of another
 * kind before they touch its transfer. The Metalink handler gets a document, splits it into files
 * and adds each as an ordinary download. Refusals from the manager come back as engine errors,
 * while unreadable params keep their own error.
 */
#include "core/rpc/torrent_methods.hpp"

#include <array>

#include "base/unicode.hpp"
#include "core/manager/manager.hpp"
#include "core/rpc/dispatch.hpp"
#include "core/rpc/reply.hpp"
#include "proto/add_params.hpp"
#include "proto/download_params.hpp"
#include "proto/torrent_params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

// A Metalink document is text of modest size; a body far beyond this is not one.
constexpr std::size_t kMaxMetalinkDocument = 16 * 1024 * 1024;

// The download of `id` when it is a torrent download.
proto::Result<proto::Download> torrent_download(Manager& m, const std::string& id, std::string_view refusal) {
  auto d = m.get_download(id);
  if (!d) return d;
  // The caller supplies the wording, so each method can refuse in its own terms.
  if (d->kind != proto::DownloadKind::Torrent) return std::unexpected(proto::EngineError::invalid(std::string(refusal)));
  return d;
}

asio::awaitable<RpcResult> details(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::IdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto d = torrent_download(*m, p->id, "not a torrent");
  if (!d) co_return engine_error(d.error());
  // Tested after the download is loaded: an unknown id gets its own error even when torrents are
  // unavailable, and only a real torrent download answers as an unknown method.
  if (!m->has_torrents()) co_return std::unexpected(unknown_method_error("torrent.details"));
  co_return co_await m->torrent_status(*d);
}

asio::awaitable<RpcResult> stop(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::IdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto d = torrent_download(*m, p->id, "not a torrent");
  if (!d) co_return engine_error(d.error());
  co_await m->stop_torrent(d->url);
  co_return ok_value();
}

asio::awaitable<RpcResult> set_files(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::TorrentFilesParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  // One text serves both refusals: a download that is not a torrent and an empty choice.
  constexpr std::string_view kRefusal = "choose at least one file of a torrent";
  auto d = torrent_download(*m, p->id, kRefusal);
  if (!d) co_return engine_error(d.error());
  if (p->files.empty()) co_return engine_error(proto::EngineError::invalid(std::string(kRefusal)));
  const std::vector<std::uint64_t> files(p->files.begin(), p->files.end());
  // Checked before it is stored: a choice the torrent cannot take would fail every later run.
  if (auto checked = m->check_torrent_files(d->url, files); !checked) co_return engine_error(checked.error());
  json::Value list = json::Value::array();
  for (const auto f : p->files) list.push_back(f);
  // The choice is stored as JSON text, such as "[0,2]", before it is applied. If applying it
  // fails, the caller gets the error but the stored choice stays.
  auto stored = m->store_torrent_files(d->id, json::dump(list));
  if (!stored) co_return engine_error(stored.error());
  co_return ok_or_error(co_await m->set_torrent_files(d->url, files));
}

// The document of "download.addMetalink": `xml` as given, else the body at `url`.
asio::awaitable<proto::Result<std::string>> metalink_document(Manager& m, const proto::MetalinkParams& p) {
  // A document given in the request wins over an address, and nothing is fetched.
  if (p.xml) co_return *p.xml;
  if (!p.url) co_return std::unexpected(proto::EngineError::invalid("a Metalink address or file is needed"));
  auto body = co_await m.fetch_body(*p.url, kMaxMetalinkDocument);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A fetched body can hold arbitrary bytes, so it is made valid UTF-8 before it is parsed.
  co_return base::to_valid_utf8(*body);
}

asio::awaitable<RpcResult> add_metalink(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::MetalinkParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  if (!m->has_torrents()) co_return std::unexpected(unknown_method_error("download.addMetalink"));
  auto document = co_await metalink_document(*m, *p);
  if (!document) co_return engine_error(document.error());
  auto files = m->metalink_files(*document);
  if (!files) co_return engine_error(files.error());
  json::Value ids = json::Value::array();
  for (auto& file : *files) {
    proto::AddParams add;
    // The first address is the main one and the rest are mirrors: [a, b, c] gives url a and
    // mirrors [b, c]. Both lines need at least one address in `file.urls`.
    add.url = file.urls.front();
    add.mirrors = std::vector<std::string>(file.urls.begin() + 1, file.urls.end());
    add.filename = std::move(file.name);
    add.checksum = std::move(file.checksum);
    add.dir = p->dir;
    add.start = p->start;
    // Each add is awaited before the next starts, so `ids` follows the order of the files.
    auto id = co_await m->add_without_media_options(std::move(add));
    // The downloads added before a failing one stay.
    if (!id) co_return engine_error(id.error());
    ids.push_back(*id);
  }
  co_return json::Value{{"ids", std::move(ids)}};
}

constexpr auto kRows = std::to_array<MethodRow>({
    {"download.addMetalink", &add_metalink},
    {"torrent.details", &details},
    {"torrent.stop", &stop},
    {"torrent.setFiles", &set_files},
});

}  // namespace

MethodRows torrent_methods() { return kRows; }

}  // namespace orvane::core::rpc
