/*
 * Asks the engine over its RPC client and turns the answers into command results. A failed call is
 * handed on as a CliError, whose code becomes the exit code of the process. Id lookup and the
 * action on "all" rest on list_downloads, which gathers pages; the action then sends the collected
 * ids in one request. Waiting subscribes to events before it reads the download, draws progress
 * from the events, and reads the download again when none about it comes in time. outcome_of
 * decides for both sources whether the wait is over.
 */
#include "cli/lookups.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "proto/events.hpp"

namespace orvane::cli {

namespace asio = boost::asio;
using proto::Download;
using proto::DownloadState;

CliError from_rpc(const proto::RpcError& error) {
  // Only an oversized request counts as the user's error (exit 2); each other engine refusal gives
  // 1.
  return {error.message, error.code == proto::kRequestTooLargeCode ? kExitUsage : kExitEngineError};
}

asio::awaitable<CliResult<json::Value>> call(proto::IpcClient& client, std::string method, json::Value params) {
  auto result = co_await client.call(std::move(method), std::move(params));
  if (!result) co_return std::unexpected(from_rpc(result.error()));
  co_return std::move(*result);
}

asio::awaitable<CliResult<proto::Queue>> resolve_queue_name(proto::IpcClient& client, std::string name) {
  auto queues = co_await call_typed<std::vector<proto::Queue>>(client, "queue.list", json::Value::object(),
                                                               proto::decode_list<proto::Queue>);
  if (!queues) co_return std::unexpected(from_rpc(queues.error()));
  for (auto& q : *queues) {
    if (base::ascii_iequals(q.name, name)) co_return std::move(q);
  }
  co_return std::unexpected(CliError{fmt::format("no queue named {}", name), kExitUsage});
}

asio::awaitable<CliResult<proto::ListResult>> list_downloads(proto::IpcClient& client, json::Value states,
                                                             const Options& options) {
  proto::ListResult all;
  for (std::uint64_t offset = 0;;) {
    json::Value params = json::Value::object();
    // states is copied on each round because params is moved into the call and the next page needs
    // it again.
    params["states"] = states;
    params["offset"] = offset;
    params["limit"] = options.page_size;
    auto page = co_await call_typed<proto::ListResult>(client, "download.list", std::move(params),
                                                       proto::decode<proto::ListResult>);
    if (!page) co_return std::unexpected(from_rpc(page.error()));
    const std::size_t got = page->items.size();
    all.total = page->total;
    for (auto& d : page->items) all.items.push_back(std::move(d));
    offset += got;
    // A short page or an offset that reaches the latest total ends the loop. With page_size 100
    // and a total of 250 the pages hold 100, 100 and 50; with a total of 200 the second page is
    // full, yet offset 200 stops the loop without a third, empty request.
    if (got < options.page_size || offset >= page->total) break;
  }
  co_return all;
}

asio::awaitable<CliResult<std::string>> resolve_download_id(proto::IpcClient& client, std::string text,
                                                            const Options& options) {
  auto list = co_await list_downloads(client, nullptr, options);
  if (!list) co_return std::unexpected(std::move(list.error()));
  // Gives one of three answers: nullopt when nothing matches, so the caller may try another rule;
  // an error as soon as a second download matches; otherwise the id. found points into list, which
  // outlives each call.
  auto pick = [&](auto matches) -> std::optional<CliResult<std::string>> {
    const Download* found = nullptr;
    for (const auto& d : list->items) {
      if (!matches(d)) continue;
      if (found) return std::unexpected(CliError{fmt::format("id {} is ambiguous", text), kExitUsage});
      found = &d;
    }
    if (!found) return std::nullopt;
    return found->id;
  };
  // An ambiguous prefix is an answer too and ends the lookup here: with ids ab1-x and ab2-y, the
  // text ab fails and the last groups are not tried.
  if (auto full = pick([&](const Download& d) { return d.id.starts_with(text); })) co_return std::move(*full);
  auto last_group = [&](const Download& d) {
    const auto dash = d.id.rfind('-');
    // For an id 12-34-abcd the text is compared with abcd; an id without a dash cannot match here.
    return dash != std::string::npos && std::string_view(d.id).substr(dash + 1).starts_with(text);
  };
  if (auto by_short = pick(last_group)) co_return std::move(*by_short);
  co_return std::unexpected(CliError{fmt::format("no download with id {}", text), kExitUsage});
}

asio::awaitable<CliResult<>> act_on_downloads(proto::IpcClient& client, std::string method, std::string target,
                                              const Options& options) {
  json::Value ids = json::Value::array();
  if (target == "all") {
    auto list = co_await list_downloads(client, nullptr, options);
    if (!list) co_return std::unexpected(std::move(list.error()));
    // The ids are those listed at this moment; with no downloads the request still goes out, with
    // an empty array.
    for (const auto& d : list->items) ids.push_back(d.id);
  } else {
    auto id = co_await resolve_download_id(client, target, options);
    if (!id) co_return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  json::Value params{{"ids", std::move(ids)}};
  auto done = co_await call(client, std::move(method), std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return CliResult<>{};
}

namespace {

// A connection lost while following a download is the engine gone, not a refusal.
CliError wait_error(const proto::RpcError& error) {
  if (error.code == proto::kDisconnectedCode) return {"the engine disconnected", kExitUnreachable};
  return from_rpc(error);
}

asio::awaitable<CliResult<Download>> get_download(proto::IpcClient& client, const std::string& id) {
  json::Value params{{"id", id}};
  auto d = co_await call_typed<Download>(client, "download.get", std::move(params), proto::decode<Download>);
  if (!d) co_return std::unexpected(wait_error(d.error()));
  co_return std::move(*d);
}

// The `--wait` progress line on stderr: drawn from the download's events, ended before the
// outcome is printed.
class ProgressLine {
 public:
  // Seeded from the record so that end has the id and counts to draw even if no progress event
  // arrived first.
  ProgressLine(Io& io, const Download& d) : io_(io) {
    last_.id = d.id;
    last_.downloaded = d.downloaded;
    last_.size = d.size;
  }
  void draw(const proto::event::DownloadProgress& p) {
    last_ = p;
    io_.err << progress_line(last_) << std::flush;
  }
  // A completed download shows all of its bytes.
  void end(const Download& d) {
    if (d.state == DownloadState::Completed) {
      // The last event may lag behind, say at 90 of 100 bytes, so both counts are taken from the
      // finished record; without a size its downloaded count stands for both.
      last_.downloaded = d.size.value_or(d.downloaded);
      last_.size = last_.downloaded;
      last_.eta = 0;
      io_.err << progress_line(last_, true);
    }
    io_.err << '\n' << std::flush;
  }

 private:
  Io& io_;
  proto::event::DownloadProgress last_;
};

// nullopt while the download runs on; a completed download's path is its result.
std::optional<CliResult<std::string>> outcome_of(const Download& d) {
  switch (d.state) {
    case DownloadState::Completed:
      return (std::filesystem::path(d.dir) / d.filename).string();
    case DownloadState::Failed:
    case DownloadState::LinkExpired:
      return std::unexpected(CliError{d.error_message.value_or("failed"), kExitEngineError});
    case DownloadState::Paused:
      return std::unexpected(CliError{"paused", kExitEngineError});
    default:
      return std::nullopt;
  }
}

CliResult<> report(CliResult<std::string> outcome, Io& io) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  io.out << io.remote(*outcome) << '\n' << std::flush;
  return {};
}

}  // namespace

asio::awaitable<CliResult<>> wait_with_progress(proto::IpcClient& client, std::string id, Io& io,
                                                const Options& options) {
  auto events = client.take_events();
  if (!events) co_return std::unexpected(CliError{"the event stream was already taken", kExitEngineError});
  // Subscribing comes before the first read: a change between the two calls then arrives as an
  // event. In the other order it could fall into the gap and go unseen until a re-read.
  auto subscribed = co_await client.call("events.subscribe", json::Value::object());
  if (!subscribed) co_return std::unexpected(wait_error(subscribed.error()));
  auto first = co_await get_download(client, id);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (auto outcome = outcome_of(*first)) co_return report(std::move(*outcome), io);

  ProgressLine line(io, *first);
  auto finish = [&](const Download& d) -> std::optional<CliResult<>> {
    auto outcome = outcome_of(d);
    if (!outcome) return std::nullopt;
    // The line is ended first, otherwise the outcome would land behind the progress text on a
    // terminal.
    line.end(d);
    return report(std::move(*outcome), io);
  };
  // Only this download's events put the re-read off: others' progress says nothing about it.
  auto deadline = std::chrono::steady_clock::now() + options.reread_after;
  for (;;) {
    auto next = co_await events->next_until(deadline);
    if (next.timed_out) {
      // Silence proves nothing about the download, so its record is read again and decides whether
      // to go on.
      auto now = co_await get_download(client, id);
      if (!now) co_return std::unexpected(std::move(now.error()));
      if (auto done = finish(*now)) co_return std::move(*done);
      deadline = std::chrono::steady_clock::now() + options.reread_after;
      continue;
    }
    // No item and no timeout means the stream has closed, which is treated as a lost connection.
    if (!next.item) co_return std::unexpected(wait_error(proto::disconnected_error()));
    auto event = proto::event_from_json_value(*next.item);
    if (!event) continue;
    if (auto* p = std::get_if<proto::event::DownloadProgress>(&*event); p && p->id == id) {
      line.draw(*p);
    } else if (auto* u = std::get_if<proto::event::DownloadUpdated>(&*event); u && u->download.id == id) {
      if (auto done = finish(u->download)) co_return std::move(*done);
    } else if (auto* r = std::get_if<proto::event::DownloadRemoved>(&*event); r && r->id == id) {
      co_return std::unexpected(CliError{"removed", kExitEngineError});
    } else {
      // Skips the renewal below. With reread_after at 5 s and another download reporting each
      // second, the re-read still comes after 5 s.
      continue;
    }
    deadline = std::chrono::steady_clock::now() + options.reread_after;
  }
}

}  // namespace orvane::cli
