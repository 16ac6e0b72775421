/*
 * Implements the download calls: parameters are read into a record, the `Manager` does the work,
 * and its result or error becomes the reply. Adding and probing first pass the request through the
 * plugins, which may replace one address by several. Pause, queue, resume and restart share
 * `on_ids`, and verifying hashes the file in a pool before it stores the outcome. A failed read
 * returns before the manager is used. The rows at the end tie names to handlers and, for some, to
 * a text writer, an at-once flag and a REST route.
 */
#include "core/rpc/download_methods.hpp"

#include <array>

#include "base/json/value_text.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/request_rules.hpp"
#include "core/net_config/build.hpp"
#include "core/plugins/resolve.hpp"
#include "core/post/checksum.hpp"
#include "core/secrets/url_secrets.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

// A plugin may turn one request into several; the downloads added before a failing one stay.
asio::awaitable<proto::Result<std::vector<std::string>>> add_resolved(Manager& m, proto::AddParams request) {
  auto requests = co_await m.resolve_by_plugins(std::move(request));
  if (!requests) co_return std::unexpected(std::move(requests.error()));
  auto added = co_await m.add_many(std::move(*requests));
  // On an error the answer carries the error alone, without the ids of the downloads already
  // added.
  if (added.error) co_return std::unexpected(std::move(*added.error));
  co_return std::move(added.ids);
}

using IdsOperation = proto::Result<void> (Manager::*)(const std::vector<std::string>&);

// `op` points to a `Manager` member that takes only ids. It runs synchronously inside this
// coroutine, and its result becomes ok or an error.
asio::awaitable<RpcResult> on_ids(std::shared_ptr<Manager> m, json::Value params, IdsOperation op) {
  auto p = read_params<proto::IdsParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(((*m).*op)(p->ids));
}

}  // namespace

asio::awaitable<RpcResult> download_add(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::AddParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto ids = co_await add_resolved(*m, std::move(*p));
  if (!ids) co_return engine_error(ids.error());
  // `id` repeats the first entry of `ids`: if a plugin turns one address into three downloads, the
  // caller gets the first under `id` and the three under `ids`.
  co_return json::Value{{"id", ids->front()}, {"ids", *ids}};
}

asio::awaitable<RpcResult> download_add_batch(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::AddBatchParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  json::Value all = json::Value::array();
  // Entries no plugin serves are added together, in one transaction; an entry a plugin serves is
  // resolved only once everything before it is added, as if each entry were added on its own.
  std::vector<proto::AddParams> waiting;
  // Adds what has gathered in `waiting` and clears it. The lambda is itself a coroutine with
  // captures by reference, so it must stay a named local that lives across each `co_await` on it.
  const auto add_waiting = [&]() -> asio::awaitable<std::optional<proto::EngineError>> {
    if (waiting.empty()) co_return std::nullopt;
    // Emptied before the suspension, so the next entries gather in a fresh list and none is added
    // twice.
    auto batch = std::exchange(waiting, {});
    auto added = co_await m->add_many(std::move(batch));
    for (auto& id : added.ids) all.push_back(std::move(id));
    co_return std::move(added.error);
  };
  // With plain entries A and B, a plugin entry C and a plain D, the order is: A and B in one
  // batch, C resolved and added, then D after the loop. `all` therefore follows the order of the
  // request.
  for (auto& item : p->items) {
    if (!plugins::find_plugin_for_url(m->data_dir(), item.url)) {
      waiting.push_back(std::move(item));
      continue;
    }
    if (auto failed = co_await add_waiting()) co_return engine_error(*failed);
    auto ids = co_await add_resolved(*m, std::move(item));
    if (!ids) co_return engine_error(ids.error());
    for (auto& id : *ids) all.push_back(std::move(id));
  }
  // Adds the entries after the last plugin entry, or the whole request when no plugin serves any
  // of it.
  if (auto failed = co_await add_waiting()) co_return engine_error(*failed);
  co_return json::Value{{"ids", std::move(all)}};
}

asio::awaitable<RpcResult> download_get(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::IdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto d = m->get_download(p->id);
  if (!d) co_return engine_error(d.error());
  co_return json::to_json_value(*d);
}

asio::awaitable<RpcResult> download_list(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<ListParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto page = m->list_downloads(*p);
  if (!page) co_return engine_error(page.error());
  co_return json::to_json_value(*page);
}

// Gives the page as text for `dispatch_rpc_text`, reading and listing as `download_list` does; the
// two must stay in step because the row of "download.list" names both.
asio::awaitable<RpcText> download_list_text(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<ListParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto page = m->list_downloads(*p);
  if (!page) co_return std::unexpected(proto::rpc_error_from_engine(page.error()));
  // Sized once for the whole page, with room for the reply around it.
  constexpr std::size_t kReplyRoom = 128;
  // A guess per row, not a limit: 100 rows reserve 128 + 100 * 768 = 76,928 bytes, and a longer
  // text still grows the string.
  constexpr std::size_t kRowGuess = 768;
  std::string text;
  text.reserve(kReplyRoom + page->items.size() * kRowGuess);
  json::append_value_text(text, *page);
  co_return text;
}

asio::awaitable<RpcResult> download_probe(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::ProbeParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  // Only the first address a plugin gives is probed, with its headers under the method's own.
  proto::AddParams only_url;
  only_url.url = p->url;
  auto resolved = co_await m->resolve_by_plugins(std::move(only_url));
  if (!resolved) co_return engine_error(resolved.error());
  auto& first = resolved->front();
  auto url = base::Url::parse(base::trim(first.url));
  if (!url) co_return engine_error(proto::EngineError::invalid("invalid URL"));
  HeaderMap headers;
  if (first.headers) {
    for (const auto& [name, value] : *first.headers) {
      if (is_valid_header_name(name) && is_valid_header_value(value)) headers.insert_or_assign(name, value);
    }
  }
  // Runs second so that `insert_or_assign` lets the caller's value replace a plugin's for the same
  // name. In both loops a header with an invalid name or value is left out without an error.
  if (p->headers) {
    for (const auto& [name, value] : *p->headers) {
      if (is_valid_header_name(name) && is_valid_header_value(value)) headers.insert_or_assign(name, value);
    }
  }
  // The fixed client: this answer must not depend on the user's proxy or network settings.
  std::vector<std::string> candidates{url->href()};
  auto probed = co_await m->probe_addresses(net::static_http_client(), std::move(candidates), std::move(headers));
  if (!probed) co_return engine_error(probed.error());
  const auto& r = probed->result;
  // The userinfo part is taken off the final address before it goes into the answer.
  co_return json::to_json_value(proto::ProbeAnswer{without_userinfo(r.final_url), r.filename, r.size, r.resumable, r.mime});
}

// Not a coroutine itself: it hands on the awaitable of `on_ids`, whose by-value parameters own the
// manager pointer and the JSON. The next three do the same with another member.
asio::awaitable<RpcResult> download_pause(std::shared_ptr<Manager> m, json::Value params) {
  return on_ids(std::move(m), std::move(params), &Manager::pause);
}

asio::awaitable<RpcResult> download_queue(std::shared_ptr<Manager> m, json::Value params) {
  return on_ids(std::move(m), std::move(params), &Manager::enqueue);
}

asio::awaitable<RpcResult> download_resume(std::shared_ptr<Manager> m, json::Value params) {
  return on_ids(std::move(m), std::move(params), &Manager::resume);
}

asio::awaitable<RpcResult> download_restart(std::shared_ptr<Manager> m, json::Value params) {
  return on_ids(std::move(m), std::move(params), &Manager::restart);
}

asio::awaitable<RpcResult> download_remove(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::RemoveParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(m->remove(p->ids, p->delete_files));
}

asio::awaitable<RpcResult> download_update(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::UpdateParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(m->update(*p));
}

asio::awaitable<RpcResult> download_refresh_link(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::RefreshLinkParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(m->refresh_link(p->id, p->new_url, p->cookies));
}

asio::awaitable<RpcResult> download_move(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::MoveParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return ok_or_error(m->move_downloads(p->ids, p->queue_id, p->position));
}

asio::awaitable<RpcResult> download_segments(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::IdParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto segments = m->segments(p->id);
  if (!segments) co_return engine_error(segments.error());
  co_return json::to_json_value(*segments);
}

asio::awaitable<RpcResult> download_verify(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::VerifyParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto d = m->get_download(p->id);
  if (!d) co_return engine_error(d.error());
  if (d->state != proto::DownloadState::Completed) {
    co_return engine_error(proto::EngineError::invalid("the download is not finished"));
  }
  // Order of choice for the algorithm: the one parsed from `expected` wins, then `algo` in lower
  // case, then sha256.
  std::string algo = p->algo ? base::ascii_lower(*p->algo) : std::string("sha256");
  std::optional<std::string> expected;
  // A blank `expected` counts as absent: the hash is just computed and answered.
  if (p->expected && !base::trim(*p->expected).empty()) {
    auto spec = parse_checksum_spec(base::trim(*p->expected));
    if (!spec) co_return engine_error(spec.error());
    algo = spec->algorithm;
    expected = spec->digest;
  }
  // Path and algorithm are captured by value, after `expected` has settled the algorithm, so the
  // job in the pool needs nothing from this frame.
  auto job = [path = std::filesystem::path(d->dir) / d->filename, algo] { return hash_file(path, algo); };
  auto digest = co_await m->try_in_pool(std::move(job));
  if (!digest) co_return engine_error(digest.error());
  proto::ChecksumResult result{algo, *digest, std::nullopt};
  if (expected) {
    // A mismatch is an answer with `ok` false, not an RPC error, and is stored just like a match.
    // Without `expected`, `ok` stays empty and nothing is stored.
    result.ok = *digest == *expected;
    const StoredChecksum checksum{algo, *expected};
    auto stored = m->store_checksum(p->id, checksum, *result.ok);
    if (!stored) co_return engine_error(stored.error());
  }
  co_return json::to_json_value(result);
}

constexpr auto kDownloads = "/api/v1/downloads";
constexpr auto kDownload = "/api/v1/downloads/:id";

// Columns: name, handler, text writer, at-once flag, REST route. The Get, Delete and Patch routes
// of a single download share one path and differ by verb. The array's size must match the rows: a
// smaller one does not compile, a larger one pads the table with empty rows.
constexpr std::array<MethodRow, 15> kDownloadRows{{
    {"download.add", &download_add, nullptr, false, RestRoute{RestVerb::Post, kDownloads, RestParams::Created}},
    {"download.addBatch", &download_add_batch},
    {"download.get", &download_get, nullptr, true, RestRoute{RestVerb::Get, kDownload, RestParams::Id}},
    {"download.list", &download_list, &download_list_text, true,
     RestRoute{RestVerb::Get, kDownloads, RestParams::ListQuery}},
    {"download.move", &download_move},
    {"download.probe", &download_probe},
    {"download.pause", &download_pause, nullptr, false,
     RestRoute{RestVerb::Post, "/api/v1/downloads/:id/pause", RestParams::Ids}},
    {"download.queue", &download_queue},
    {"download.resume", &download_resume, nullptr, false,
     RestRoute{RestVerb::Post, "/api/v1/downloads/:id/resume", RestParams::Ids}},
    {"download.restart", &download_restart},
    {"download.remove", &download_remove, nullptr, false,
     RestRoute{RestVerb::Delete, kDownload, RestParams::IdsAndDeleteFiles}},
    {"download.update", &download_update, nullptr, false, RestRoute{RestVerb::Patch, kDownload, RestParams::BodyWithId}},
    {"download.verify", &download_verify},
    {"download.segments", &download_segments},
    {"download.refreshLink", &download_refresh_link},
}};

MethodRows download_methods() { return kDownloadRows; }

}  // namespace orvane::core::rpc
