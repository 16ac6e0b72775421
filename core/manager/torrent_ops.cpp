// The torrent operations of the methods: each one a no-op or a refusal on an engine without the
// subsystem, so that the handlers never hold the service itself.

#include "core/manager/parts.hpp"

namespace orvane::core {

bool ManagerCore::has_torrents() const { return torrents_ != nullptr; }

// The awaitable starts only when it is awaited, and `download` is a reference, so the caller's
// record must live at least until then.
boost::asio::awaitable<json::Value> ManagerCore::torrent_status(const proto::Download& download) {
  co_return co_await torrents_->status(download.url, torrent_files(download.id));
}

boost::asio::awaitable<void> ManagerCore::stop_torrent(std::string url) {
  if (torrents_) co_await torrents_->stop(std::move(url));
}

// Without the subsystem every selection passes, as there is no torrent to compare it with.
proto::Result<void> ManagerCore::check_torrent_files(const std::string& url, const std::vector<std::uint64_t>& files) {
  if (!torrents_) return {};
  return torrents_->check_files(url, files);
}

// Reports success without the subsystem, although nothing is stored. Both arguments are taken by
// value because the frame must own them until the service takes them over.
boost::asio::awaitable<proto::Result<void>> ManagerCore::set_torrent_files(std::string url, std::vector<std::uint64_t> files) {
  if (!torrents_) co_return proto::Result<void>{};
  co_return co_await torrents_->set_files(std::move(url), std::move(files));
}

proto::Result<std::vector<MetalinkFile>> ManagerCore::metalink_files(std::string_view document) const {
  return torrents_->import_metalink(document);
}

// Sends one request and returns its body, with `max_bytes` handed on to the reading. A failed send
// returns its own error. `shutdown_` goes to both waits, the answer's and the body's.
boost::asio::awaitable<proto::Result<std::string>> ManagerCore::fetch_body(std::string url, std::size_t max_bytes) {
  net::HttpRequest request;
  request.url = std::move(url);
  auto client = http_client();
  auto response = co_await client->send(std::move(request), shutdown_);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const int status = response->status();
  // Any status outside 200 to 299 is an error and its body is left unread: 204 goes on to the
  // reading, 304 and 404 do not.
  if (status < 200 || status > 299) co_return std::unexpected(proto::EngineError::status(static_cast<std::uint16_t>(status)));
  co_return co_await response->read_all(shutdown_, max_bytes);
}

boost::asio::awaitable<proto::Result<MirrorProbe>> ManagerCore::probe_addresses(net::SharedHttpClient client,
                                                                            std::vector<std::string> candidates,
                                                                            HeaderMap headers) {
  // The last argument is the site login, which the sync pass fills in; these candidates are probed
  // without one.
  co_return co_await runner_->probe(std::move(client), std::move(candidates), std::move(headers), std::nullopt);
}

}  // namespace orvane::core
