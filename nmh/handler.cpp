/*
 * Carries out one decoded message against the engine. The connection sits in the caller's slot and
 * is made when the slot is empty; a visitor then picks the overload for the message's kind, which
 * checks its fields, makes its engine calls in turn and gives back a reply object or an error
 * text. Adding a download takes the longest path: metalink names branch off first, then a failed
 * copy may be revived, and after that a new download is added and, when held, polled until data
 * arrives.
 */
#include "nmh/handler.hpp"

#include <chrono>
#include <utility>

#include "base/unicode.hpp"
#include "nmh/checks.hpp"
#include "nmh/desktop.hpp"
#include "proto/add_params.hpp"
#include "proto/client/engine_start.hpp"
#include "proto/decode.hpp"

namespace orvane::nmh {
namespace {

namespace asio = boost::asio;
using json::Value;

constexpr std::uint32_t kRecentCount = 5;
constexpr std::uint32_t kRelinkListLimit = 200;
// Together with the pause below this gives about 20 seconds (80 × 250 ms), plus the time the calls
// themselves take.
constexpr int kHoldPolls = 80;
constexpr std::chrono::milliseconds kHoldPause{250};
constexpr std::size_t kMaxBatchItems = 5000;

std::optional<std::map<std::string, std::string>> agent_header_map(const Text& user_agent) {
  if (!user_agent) return std::nullopt;
  return std::map<std::string, std::string>{{"User-Agent", *user_agent}};
}

// Built outside the coroutines (see `members`).
Value confirm_setting_params() { return Value{{"keys", Value::array({"download.show_confirm"})}}; }
Value relink_list_params() {
  return Value{{"states", Value::array({"link_expired", "failed"})}, {"limit", kRelinkListLimit}};
}
Value ids_params(const std::string& id) { return Value{{"ids", Value::array({id})}}; }

// Every member is written; those the bridge leaves unset are null.
Value add_params(const AddDownload& msg, bool confirm) {
  proto::AddParams p;
  p.url = msg.url;
  p.filename = msg.filename;
  p.headers = agent_header_map(msg.user_agent);
  p.cookies = msg.cookies;
  p.referer = msg.referer;
  p.confirm = confirm;
  p.post_data = msg.post_data;
  p.proxy = msg.proxy;
  p.post_type = msg.post_type;
  return json::to_json_value(p);
}

Value batch_item_params(BatchItem item, const AddBatch& msg) {
  proto::AddParams p;
  p.url = std::move(item.url);
  p.filename = std::move(item.filename);
  p.start = false;
  p.headers = agent_header_map(msg.user_agent);
  p.cookies = msg.cookies;
  p.referer = msg.referer;
  return json::to_json_value(p);
}

template <class R>
std::expected<R, std::string> decode_result(const Value& result) {
  auto record = proto::decode<R>(result);
  if (!record) return std::unexpected(std::move(record.error().message));
  return std::move(*record);
}

asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  boost::system::error_code ignored;
  // An aborted wait is swallowed here and just ends the pause; without redirect_error it would
  // throw.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The desktop program exists and the user wants to confirm new downloads: it is started in the
// background to show the dialog.
asio::awaitable<bool> start_confirmation(proto::IpcClient& client) {
  auto path = desktop_exe_path();
  std::error_code ec;
  const bool present = path && std::filesystem::exists(*path, ec);
  auto setting =
      co_await call_engine(client, "settings.get", confirm_setting_params());
  // Only a plain false turns it off; a failed read leaves it on.
  const bool off = setting && setting->is_object() && setting->value("download.show_confirm", Value()) == false;
  if (off || !present) co_return false;
  // A desktop that cannot start only means no dialog.
  (void)start_desktop(*path, desktop_background_args());
  co_return true;
}

// An earlier copy that failed on an expired link, given the new address and started again.
asio::awaitable<std::optional<Outcome>> relink(proto::IpcClient& client, const AddDownload& msg,
                                               const std::string& candidate) {
  // An empty optional sends the caller on to a normal add; a filled one, error or success, is the
  // final answer. A failed listing therefore fails the whole message.
  auto listed = co_await call_engine(client, "download.list", relink_list_params());
  if (!listed) co_return Outcome(fail(std::move(listed.error())));
  auto list = decode_result<proto::ListResult>(*listed);
  if (!list) co_return Outcome(fail(std::move(list.error())));
  for (const auto& item : list->items) {
    // The caller comes here only with a size, so the dereference holds. The first match ends the
    // loop, since each path below returns.
    if (!relink_matches(item, *msg.size, candidate)) continue;
    auto refreshed = co_await call_engine(
        client, "download.refreshLink", members("id", item.id, "new_url", msg.url, "cookies", text_or_null(msg.cookies)));
    if (!refreshed) co_return Outcome(fail(std::move(refreshed.error())));
    // Resumed after the refresh so that the new address is in place. If this fails, the error is
    // returned and nothing here puts the old address back.
    auto resumed = co_await call_engine(client, "download.resume", ids_params(item.id));
    if (!resumed) co_return Outcome(fail(std::move(resumed.error())));
    co_return Outcome(members("id", item.id, "refreshed", true));
  }
  co_return std::nullopt;
}

// Waits until the held download has bytes (or is done); a failed or timed-out one is removed.
asio::awaitable<std::expected<void, std::string>> hold_wait(proto::IpcClient& client, const std::string& id) {
  for (int poll = 0; poll < kHoldPolls; ++poll) {
    auto got = co_await call_engine(client, "download.get", members("id", id));
    if (!got) co_return fail(std::move(got.error()));
    auto d = decode_result<proto::Download>(*got);
    if (!d) co_return fail(std::move(d.error()));
    // Tested before the byte count, so a download that got 500 bytes and then failed counts as
    // failed, not as ready.
    if (d->state == proto::DownloadState::Failed || d->state == proto::DownloadState::LinkExpired) {
      co_return fail(d->error_code.value_or("failed"));
    }
    if (d->state == proto::DownloadState::Completed || d->downloaded > 0) co_return std::expected<void, std::string>();
    co_await pause(kHoldPause);
  }
  co_return fail("timeout");
}

}  // namespace

// The frame owns the method and parameters while the call is pending; the client is only
// referenced and must outlive it.
asio::awaitable<Outcome> call_engine(proto::IpcClient& client, std::string method, Value params) {
  auto result = co_await client.call(std::move(method), std::move(params));
  if (!result) co_return fail(std::move(result.error().message));
  co_return std::move(*result);
}

asio::awaitable<Outcome> handle_message(Msg msg, Slot& slot) {
  if (!slot) {
    // A failed connect leaves the slot empty, so the next message tries again.
    auto client = co_await proto::connect_or_start("ORVANE is not running: {}");
    if (!client) co_return fail(std::move(client.error()));
    slot.emplace(std::move(*client));
  }
  proto::IpcClient& client = *slot;
  // Each overload takes its message by value, so msg can be emptied here. The slot must stay
  // filled until the handler ends, as client refers into it.
  co_return co_await std::visit([&](auto& m) { return handle(client, std::move(m)); }, msg);
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, Ping) {
  auto info = co_await call_engine(client, "system.info", Value::object());
  if (!info) co_return info;
  co_return members("version", info->is_object() ? info->value("version", Value()) : Value());
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, GetRecent) {
  auto listed = co_await call_engine(client, "download.list", members("limit", kRecentCount));
  if (!listed) co_return listed;
  auto list = decode_result<proto::ListResult>(*listed);
  if (!list) co_return fail(std::move(list.error()));
  co_return members("items", json::to_json_value(list->items));
}

// Makes no engine call, yet handle_message has connected by now, so an unreachable engine fails
// this message too.
asio::awaitable<Outcome> handle(proto::IpcClient&, OpenApp) {
  auto path = desktop_exe_path();
  if (!path) co_return fail(proto::os_error_text(path.error()));
  auto started = start_desktop(*path, {});
  if (!started) co_return fail("cannot open ORVANE: " + proto::os_error_text(started.error()));
  co_return Value::object();
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, AddDownload msg) {
  if (!check_url(msg.url)) co_return fail("invalid URL");
  if (msg.proxy && !proxy_ok(*msg.proxy)) co_return fail("invalid proxy");
  if (msg.post_type && !post_type_ok(*msg.post_type)) co_return fail("invalid post_type");

  // Used for the checks below; the add call sends msg.filename itself, which stays unset when the
  // extension gave none.
  const std::string candidate = msg.filename ? *msg.filename : name_from_url(msg.url);
  const std::string lower = base::ascii_lower(candidate);
  // A given name decides even against the address: with the name Set.META4 this branch is taken
  // whatever the address ends in.
  if (lower.ends_with(".meta4") || lower.ends_with(".metalink")) {
    co_return co_await call_engine(client, "download.addMetalink", members("url", msg.url));
  }
  // The search needs a size to match with, so an absent or zero one skips it.
  if (msg.size && *msg.size != 0) {
    if (auto relinked = co_await relink(client, msg, candidate)) co_return std::move(*relinked);
  }

  const bool hold = msg.hold.value_or(false);
  // A held download skips the desktop start altogether and is added with confirm false.
  const bool confirm = !hold && co_await start_confirmation(client);
  auto added = co_await call_engine(client, "download.add", add_params(msg, confirm));
  if (!added || !hold) co_return added;

  const Value id_value = added->is_object() ? added->value("id", Value()) : Value();
  const std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
  auto waited = co_await hold_wait(client, id);
  if (waited) co_return added;
  (void)co_await call_engine(client, "download.remove", ids_params(id));
  // The result of the removal is dropped, so the extension gets the reason the wait ended, such as
  // "timeout".
  co_return fail(std::move(waited.error()));
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, AddBatch msg) {
  // All or nothing: an empty batch, 5001 items or a single bad address refuses the lot before the
  // engine is called.
  const bool sized = !msg.items.empty() && msg.items.size() <= kMaxBatchItems;
  if (!sized || !std::all_of(msg.items.begin(), msg.items.end(), [](const BatchItem& i) { return check_url(i.url); })) {
    co_return fail("invalid links");
  }
  Value items = Value::array();
  for (auto& item : msg.items) items.push_back(batch_item_params(std::move(item), msg));
  co_return co_await call_engine(client, "download.addBatch", members("items", std::move(items)));
}

}  // namespace orvane::nmh
