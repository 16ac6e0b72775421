#pragma once
// Turning one extension message into engine calls, and the reply object it earns.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.hpp"
#include "async/asio.hpp"
#include "nmh/msg.hpp"
#include "proto/client/ipc_client.hpp"

namespace orvane::nmh {

// An object from alternating names and values: members("id", id, "ok", true). Coroutines build
// their objects with it, since g++ 12 cannot keep a braced list of literals in a coroutine frame.
inline void add_members(json::Value&) {}
template <class V, class... Rest>
void add_members(json::Value& object, std::string_view name, V&& value, Rest&&... rest) {
  object[std::string(name)] = json::Value(std::forward<V>(value));
  add_members(object, std::forward<Rest>(rest)...);
}
template <class... A>
json::Value members(A&&... args) {
  json::Value object = json::Value::object();
  add_members(object, std::forward<A>(args)...);
  return object;
}

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
inline json::Value text_or_null(const Text& t) { return t ? json::Value(*t) : json::Value(nullptr); }
// {"User-Agent": agent} when the extension gave one.
inline json::Value agent_headers(const Text& user_agent) {
  return user_agent ? members("User-Agent", *user_agent) : json::Value(nullptr);
}
// A one-element array.
inline json::Value one_text(std::string_view text) {
  json::Value a = json::Value::array();
  a.push_back(text);
  return a;
}

// The reply object, or the error text the extension gets.
using Outcome = std::expected<json::Value, std::string>;

// The engine connection that lives across messages; the loop empties it after a failed message.
using Slot = std::optional<proto::IpcClient>;

// Connects (starting the engine when none answers) unless the slot holds a connection, then
// handles the message.
boost::asio::awaitable<Outcome> handle_message(Msg msg, Slot& slot);

// One engine call: its result, or the message of its error alone.
boost::asio::awaitable<Outcome> call_engine(proto::IpcClient& client, std::string method, json::Value params);

// Makes sure a desktop program whose web interface is connected runs, starting it when needed.
boost::asio::awaitable<std::expected<void, std::string>> ensure_ui_ready(proto::IpcClient& client);

// The kinds of messages; each takes the connected client.
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, Ping msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, GetRecent msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, OpenApp msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, AddDownload msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, AddBatch msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, GetSettings msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, SetSiteBlocked msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, SetVideoButtonHidden msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, ReportMedia msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, VideoFormats msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, AddVideo msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, OpenVideo msg);
boost::asio::awaitable<Outcome> handle(proto::IpcClient& client, OpenLinks msg);

// The list setting's text elements (others are skipped); empty when it is no array.
std::vector<std::string> host_list(const json::Value& value);

}  // namespace orvane::nmh
