/*
 * Translates aria2 method calls into operations of the download engine and shapes the results as
 * aria2 clients expect them. dispatch_aria2_method answers the "system." names, takes the token
 * off the parameters of the others, and finds the handler in kRows. Readers list downloads
 * straight from the manager, while changes and settings go through call_engine. Clients name a
 * download by gid, so a handler for one download first resolves it with find_by_gid. Handlers take
 * the state by reference, so the caller must keep it alive until they finish.
 */
#include "daemon/rest/aria2_methods.hpp"

#include <array>

#include "base/decimal.hpp"
#include "base/json/record.hpp"
#include "base/unicode.hpp"
#include "core/manager/manager.hpp"
#include "core/rpc/dispatch.hpp"
#include "core/settings/keys.hpp"
#include "daemon/rest/aria2_records.hpp"

namespace orvane::daemon::rest::aria2 {
namespace {

namespace asio = boost::asio;
namespace keys = core::keys;

// Each listing asks for one page of this size and never for a second, so a gid lookup, a count or
// a pause of all downloads works on at most this many.
constexpr std::uint32_t kListLimit = 100000;
constexpr std::string_view kTokenPrefix = "token:";
constexpr std::string_view kSessionId = "5f1c0a93e4d27b68c3a0f9e1d4b72c58a6e3f0b1";

// What system.listMethods reports. It is kept by hand beside kRows: the 27 names there plus the
// three "system." ones make 30, so a new method needs an entry in both and a larger size here.
constexpr std::array<std::string_view, 30> kMethodNames = {
    "aria2.addUri",          "aria2.remove",           "aria2.forceRemove",
    "aria2.pause",           "aria2.pauseAll",         "aria2.forcePause",
    "aria2.forcePauseAll",   "aria2.unpause",          "aria2.unpauseAll",
    "aria2.tellStatus",      "aria2.getUris",          "aria2.getFiles",
    "aria2.getPeers",        "aria2.getServers",       "aria2.tellActive",
    "aria2.tellWaiting",     "aria2.tellStopped",      "aria2.getOption",
    "aria2.changeOption",    "aria2.getGlobalOption",  "aria2.changeGlobalOption",
    "aria2.getGlobalStat",   "aria2.purgeDownloadResult", "aria2.removeDownloadResult",
    "aria2.getVersion",      "aria2.getSessionInfo",   "aria2.saveSession",
    "system.multicall",      "system.listMethods",     "system.listNotifications",
};

// The parameters after the token; absent ones read as null.
struct Params {
  json::Value list;
  // Lets handlers read optional parameters without checking the count. The reference points into
  // `list` or at the shared null, so it is good only while this Params lives; handlers hold theirs
  // by value, which keeps it valid across an await.
  const json::Value& at(std::size_t i) const {
    static const json::Value absent;
    return i < list.size() ? list[i] : absent;
  }
};

using Method = asio::awaitable<Outcome> (*)(const Aria2State&, Params);

Outcome fail(std::string_view message) { return std::unexpected(error_object(message)); }

// ---- reading the engine ----

std::vector<proto::Download> list_by_state_group(core::Manager& m, std::optional<Group> group) {
  core::ListParams params;
  // Without a group no state filter is set.
  if (group) params.states = states_of(*group);
  params.limit = kListLimit;
  auto page = m.list_downloads(params);
  // A failed listing reads as an empty one, so find_by_gid then reports "is not found" and the
  // counts come out as zero.
  if (!page) return {};
  return std::move(page->items);
}

// A download without live figures gets default ones instead of an error, so it still appears in
// status lists.
LiveFigures live_of(core::Manager& m, const std::string& id) {
  auto stats = m.live_stats(id);
  if (!stats) return {};
  return LiveFigures{stats->first, stats->second};
}

// The gid is computed from the engine's id by gid_of and no index is kept, so each lookup lists
// the downloads and compares them one by one. A parameter that is not a string is treated as an
// empty gid. The error is a finished aria2 error object that callers pass on as it is.
std::expected<proto::Download, json::Value> find_by_gid(core::Manager& m, const json::Value& param) {
  const std::string gid = param.is_string() ? param.get<std::string>() : std::string();
  if (!gid_is_valid(gid)) return std::unexpected(error_object("GID " + gid + " is not valid"));
  for (auto& d : list_by_state_group(m, std::nullopt)) {
    // Upper and lower case hex match alike. The list is a temporary of this loop, so the match can
    // be moved out of it.
    if (base::ascii_iequals(gid_of(d.id), gid)) return std::move(d);
  }
  return std::unexpected(error_object("GID " + gid + " is not found"));
}

// `keys` is the client's choice of fields, null when it sent none; status_object interprets it.
json::Value status_list(core::Manager& m, Group group, const json::Value& keys) {
  json::Value out = json::Value::array();
  for (const auto& d : list_by_state_group(m, group)) out.push_back(status_object(d, live_of(m, d.id), keys));
  return out;
}

// ---- changing it, through the engine's own methods ----

json::Value ids_params(std::vector<std::string> ids) { return json::Value{{"ids", std::move(ids)}}; }
json::Value remove_params(std::vector<std::string> ids) {
  json::Value p = ids_params(std::move(ids));
  // Removing through this endpoint asks the engine to leave the downloaded files in place.
  p["delete_files"] = false;
  return p;
}
json::Value limit_params(const std::string& id, std::optional<std::uint64_t> limit) {
  json::Value p{{"id", id}};
  // Without a limit the field is left out, which is a different request from sending a limit of 0.
  if (limit) p["speed_limit"] = *limit;
  return p;
}
json::Value keys_params() {
  json::Value names = json::Value::array();
  // These are the settings get_global_option reads. One it uses but that is missing here would
  // read as null there.
  for (const auto name : {keys::kConnPerDownload.name, keys::kConnUserAgent.name, keys::kDownloadDir.name,
                          keys::kQueueMainConcurrency.name, keys::kSpeedGlobalLimit.name}) {
    names.push_back(std::string(name));
  }
  return json::Value{{"keys", std::move(names)}};
}
json::Value values_params(json::Value values) { return json::Value{{"values", std::move(values)}}; }

// The one way into the engine's RPC methods from here. Of an engine error only the message is
// kept, rewrapped in the aria2 error shape.
asio::awaitable<Outcome> call_engine(const Aria2State& s, std::string method, json::Value params) {
  auto result = co_await core::dispatch_rpc(s.manager, std::move(method), std::move(params));
  if (!result) co_return fail(result.error().message);
  co_return std::move(*result);
}

// "OK", or the engine's error, after an operation on `ids`.
asio::awaitable<Outcome> ok_after(const Aria2State& s, std::string method, json::Value params) {
  auto done = co_await call_engine(s, std::move(method), std::move(params));
  if (!done) co_return done;
  co_return json::Value("OK");
}

// The found download's operation, then `p0` exactly as it came.
asio::awaitable<Outcome> on_gid(const Aria2State& s, Params p, std::string method, bool remove) {
  // An unknown or malformed gid ends here, before the engine is asked to do anything.
  auto d = find_by_gid(*s.manager, p.at(0));
  if (!d) co_return std::unexpected(std::move(d.error()));
  std::vector<std::string> ids{d->id};
  // Chosen before the await: g++ 12 frees a conditional's temporary inside a co_await twice.
  json::Value params = remove ? remove_params(std::move(ids)) : ids_params(std::move(ids));
  auto done = co_await call_engine(s, std::move(method), std::move(params));
  if (!done) co_return done;
  // The client gets its own spelling back: a gid sent in upper case returns in upper case, though
  // the match ignored case. `p` belongs to this coroutine, so it is still there after the await.
  co_return p.at(0);
}

// Takes the ids as they are at this moment; a download added later is not part of the operation
// that follows.
std::vector<std::string> ids_in(core::Manager& m, std::optional<Group> group) {
  std::vector<std::string> ids;
  for (auto& d : list_by_state_group(m, group)) ids.push_back(std::move(d.id));
  return ids;
}

// ---- the methods ----

asio::awaitable<Outcome> add_uri(const Aria2State& s, Params p) {
  const auto& uris = p.at(0);
  // all_of is true for an empty array, so [] passes this test and gets the "no URI" message below
  // instead.
  const bool texts = uris.is_array() && std::all_of(uris.begin(), uris.end(), [](const auto& u) { return u.is_string(); });
  if (!texts) co_return fail("uris must be an array of strings");
  if (uris.empty()) co_return fail("no URI");
  const json::Value none = json::Value::object();
  // Both branches are named const objects, so this binds a reference without a copy, and `none`
  // must stay in scope as long as `options` is used.
  const auto& options = p.at(1).is_object() ? p.at(1) : none;
  auto params = json::to_json_value(add_options(uris[0].get<std::string>(), options));
  auto added = co_await call_engine(s, "download.add", std::move(params));
  if (!added) co_return added;
  // The engine answers with its own id; the client needs the gid that later calls will look up.
  co_return json::Value(gid_of((*added)["id"].get<std::string>()));
}

// These three are not coroutines themselves: they hand their parameters to on_gid and return its
// awaitable. The forced variants in kRows share them, so forcing makes no difference here.
asio::awaitable<Outcome> remove_one(const Aria2State& s, Params p) { return on_gid(s, std::move(p), "download.remove", true); }
asio::awaitable<Outcome> pause_one(const Aria2State& s, Params p) { return on_gid(s, std::move(p), "download.pause", false); }
asio::awaitable<Outcome> unpause_one(const Aria2State& s, Params p) { return on_gid(s, std::move(p), "download.resume", false); }

// Same engine operation as remove_one, but the client is answered "OK" instead of its gid.
asio::awaitable<Outcome> remove_result(const Aria2State& s, Params p) {
  auto done = co_await on_gid(s, std::move(p), "download.remove", true);
  if (!done) co_return done;
  co_return json::Value("OK");
}

asio::awaitable<Outcome> pause_all(const Aria2State& s, Params) {
  // No state filter: the engine also receives downloads that are already paused or stopped, and
  // decides what to do with them. The ids are collected before the awaitable is returned.
  return ok_after(s, "download.pause", ids_params(ids_in(*s.manager, std::nullopt)));
}
asio::awaitable<Outcome> unpause_all(const Aria2State& s, Params) {
  return ok_after(s, "download.resume", ids_params(ids_in(*s.manager, std::nullopt)));
}
asio::awaitable<Outcome> purge_results(const Aria2State& s, Params) {
  // Limited to the stopped group, so active and waiting downloads keep their entries.
  return ok_after(s, "download.remove", remove_params(ids_in(*s.manager, Group::Stopped)));
}

asio::awaitable<Outcome> tell_status(const Aria2State& s, Params p) {
  auto d = find_by_gid(*s.manager, p.at(0));
  if (!d) co_return std::unexpected(std::move(d.error()));
  // The second parameter is the optional list of wanted fields; null is passed on when it is
  // absent.
  co_return status_object(*d, live_of(*s.manager, d->id), p.at(1));
}

asio::awaitable<Outcome> get_uris(const Aria2State& s, Params p) {
  auto d = find_by_gid(*s.manager, p.at(0));
  if (!d) co_return std::unexpected(std::move(d.error()));
  co_return uris_of(*d);
}

asio::awaitable<Outcome> get_files(const Aria2State& s, Params p) {
  auto d = find_by_gid(*s.manager, p.at(0));
  if (!d) co_return std::unexpected(std::move(d.error()));
  co_return files_of(*d);
}

// Serves getPeers and getServers. The gid is not looked up, so an unknown one also gets an empty
// list.
asio::awaitable<Outcome> empty_list(const Aria2State&, Params) { co_return json::Value::array(); }

asio::awaitable<Outcome> tell_active(const Aria2State& s, Params p) {
  // Here the wanted fields come first; the two paged methods below take offset and count first and
  // the fields third.
  co_return status_list(*s.manager, Group::Active, p.at(0));
}
asio::awaitable<Outcome> tell_waiting(const Aria2State& s, Params p) {
  // The status objects of the whole group are built, live figures included, and the window is cut
  // afterwards. A small page therefore costs as much as the full list.
  co_return page_window(status_list(*s.manager, Group::Waiting, p.at(2)), p.at(0), p.at(1));
}
asio::awaitable<Outcome> tell_stopped(const Aria2State& s, Params p) {
  co_return page_window(status_list(*s.manager, Group::Stopped, p.at(2)), p.at(0), p.at(1));
}

asio::awaitable<Outcome> get_option(const Aria2State& s, Params p) {
  auto d = find_by_gid(*s.manager, p.at(0));
  if (!d) co_return std::unexpected(std::move(d.error()));
  // aria2 option values are strings, so 4 connections are reported as "4". A download without its
  // own count shows "8", and one without a limit shows "0", which means unlimited in aria2.
  co_return json::Value{{"dir", d->dir},
                        {"out", d->filename},
                        {"split", std::to_string(d->connections.value_or(8))},
                        {"max-download-limit", std::to_string(d->speed_limit.value_or(0))}};
}

asio::awaitable<Outcome> change_option(const Aria2State& s, Params p) {
  auto d = find_by_gid(*s.manager, p.at(0));
  if (!d) co_return std::unexpected(std::move(d.error()));
  std::optional<std::uint64_t> limit;
  // Only max-download-limit is acted on, and only as a string. Other options are ignored, and the
  // update then carries just the id.
  if (p.at(1).is_object()) {
    if (auto it = p.at(1).find("max-download-limit"); it != p.at(1).end() && it->is_string()) {
      limit = parse_speed(it->get_ref<const std::string&>());
      // An unreadable limit is refused before the engine is called, so the download stays as it
      // was.
      if (!limit) co_return fail("bad max-download-limit");
    }
  }
  co_return co_await ok_after(s, "download.update", limit_params(d->id, limit));
}

// The JSON library keeps signed and unsigned integers apart, so both kinds are tested. The
// unsigned test comes first, so a value too large for int64 is never converted. 0 and 5 pass; -1,
// 1.5 and null do not.
bool whole_non_negative(const json::Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::string text_or_empty(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

asio::awaitable<Outcome> get_global_option(const Aria2State& s, Params) {
  auto read = co_await call_engine(s, "settings.get", keys_params());
  // If the settings cannot be read the answer is still built, from an empty object.
  const json::Value values = read ? std::move(*read) : json::Value::object();
  auto value = [&](auto key) {
    const std::string name(key.name);
    // Indexing a const object needs an existing key, hence the contains test; a missing one
    // becomes null.
    return values.contains(name) ? values[name] : json::Value();
  };
  const auto limit = value(keys::kSpeedGlobalLimit);
  // One engine setting answers for two aria2 options below, so "split" and
  // "max-connection-per-server" are always equal.
  const std::string per_download = json::dump(value(keys::kConnPerDownload));
  co_return json::Value{
      {"dir", text_or_empty(value(keys::kDownloadDir))},
      {"max-concurrent-downloads", json::dump(value(keys::kQueueMainConcurrency))},
      {"max-overall-download-limit", whole_non_negative(limit) ? json::dump(limit) : std::string("0")},
      {"split", per_download},
      {"max-connection-per-server", per_download},
      {"user-agent", text_or_empty(value(keys::kConnUserAgent))},
  };
}

// Collects the recognised options into one settings.set call; unknown options and values that are
// not strings are passed over.
asio::awaitable<Outcome> change_global_option(const Aria2State& s, Params p) {
  const json::Value none = json::Value::object();
  const auto& options = p.at(0).is_object() ? p.at(0) : none;
  json::Value values = json::Value::object();
  if (auto it = options.find("max-overall-download-limit"); it != options.end() && it->is_string()) {
    auto limit = parse_speed(it->get_ref<const std::string&>());
    // Leaves before settings.set, so a bad limit means that none of the other options in the call
    // are applied either.
    if (!limit) co_return fail("bad max-overall-download-limit");
    values[std::string(keys::kSpeedGlobalLimit.name)] = *limit;
  }
  if (auto it = options.find("max-concurrent-downloads"); it != options.end() && it->is_string()) {
    // Unlike the limit above, a count that does not parse is left out and the remaining options
    // still go through. "5" is stored as the number 5.
    if (auto n = base::parse_decimal<std::uint64_t>(it->get_ref<const std::string&>())) {
      values[std::string(keys::kQueueMainConcurrency.name)] = *n;
    }
  }
  if (auto it = options.find("dir"); it != options.end() && it->is_string()) values[std::string(keys::kDownloadDir.name)] = *it;
  co_return co_await ok_after(s, "settings.set", values_params(std::move(values)));
}

asio::awaitable<Outcome> global_stat(const Aria2State& s, Params) {
  auto& m = *s.manager;
  // The three counts come from this one listing, so they agree with each other. The speeds are
  // read afterwards, download by download, and may be slightly newer.
  const auto all = list_by_state_group(m, std::nullopt);
  std::uint64_t speed = 0;
  for (const auto& d : all) speed += live_of(m, d.id).speed;
  // Computed once because two fields report it: no separate total is kept for stopped downloads.
  const std::string stopped = count_in_group(all, Group::Stopped);
  co_return json::Value{{"downloadSpeed", std::to_string(speed)},
                        {"uploadSpeed", "0"},
                        {"numActive", count_in_group(all, Group::Active)},
                        {"numWaiting", count_in_group(all, Group::Waiting)},
                        {"numStopped", stopped},
                        {"numStoppedTotal", stopped}};
}

// Fixed values, not asked of the engine.
json::Value version_object() {
  return json::Value{{"version", "1.37.0"}, {"enabledFeatures", json::Value::array({"Async DNS", "HTTPS", "Firefox3 Cookie"})}};
}
asio::awaitable<Outcome> get_version(const Aria2State&, Params) { co_return version_object(); }
asio::awaitable<Outcome> session_info(const Aria2State&, Params) {
  co_return json::Value{{"sessionId", kSessionId}};
}
// Answers without calling the engine, so "OK" says nothing about what has been stored.
asio::awaitable<Outcome> save_session(const Aria2State&, Params) { co_return json::Value("OK"); }

// Pairs a method name with its handler. Names are compared exactly, case included, and several may
// share one handler.
struct Row {
  std::string_view name;
  Method method;
};

// The rows behind a passed token check; the three "system." names are answered before it.
constexpr Row kRows[] = {
    {"aria2.addUri", &add_uri},
    {"aria2.remove", &remove_one},
    {"aria2.forceRemove", &remove_one},
    {"aria2.pause", &pause_one},
    {"aria2.pauseAll", &pause_all},
    {"aria2.forcePause", &pause_one},
    {"aria2.forcePauseAll", &pause_all},
    {"aria2.unpause", &unpause_one},
    {"aria2.unpauseAll", &unpause_all},
    {"aria2.tellStatus", &tell_status},
    {"aria2.getUris", &get_uris},
    {"aria2.getFiles", &get_files},
    {"aria2.getPeers", &empty_list},
    {"aria2.getServers", &empty_list},
    {"aria2.tellActive", &tell_active},
    {"aria2.tellWaiting", &tell_waiting},
    {"aria2.tellStopped", &tell_stopped},
    {"aria2.getOption", &get_option},
    {"aria2.changeOption", &change_option},
    {"aria2.getGlobalOption", &get_global_option},
    {"aria2.changeGlobalOption", &change_global_option},
    {"aria2.getGlobalStat", &global_stat},
    {"aria2.purgeDownloadResult", &purge_results},
    {"aria2.removeDownloadResult", &remove_result},
    {"aria2.getVersion", &get_version},
    {"aria2.getSessionInfo", &session_info},
    {"aria2.saveSession", &save_session},
};

// Takes the "token:" parameter off; false when it is missing or wrong.
bool take_token(const Aria2State& s, json::Value& params) {
  if (params.empty() || !params[0].is_string()) return false;
  const auto& first = params[0].get_ref<const std::string&>();
  if (!first.starts_with(kTokenPrefix)) return false;
  // Compared before the erase, because `first` refers to the element that the erase destroys.
  const bool matches = token_matches(std::string_view(first).substr(kTokenPrefix.size()), *s.access.token);
  // Moves the real parameters to the front: ["token:abc", "gid"] becomes ["gid"], so handlers find
  // the gid at index 0.
  params.erase(params.begin());
  return matches;
}

// Runs the calls in order, each finished before the next starts, by going back through
// dispatch_aria2_method. The token is therefore checked per call: every "aria2." entry must carry
// its own at the front of its params. A failed call does not stop the ones after it.
asio::awaitable<Outcome> multicall(const Aria2State& s, const json::Value& calls) {
  json::Value out = json::Value::array();
  if (!calls.is_array()) co_return out;
  for (const auto& call : calls) {
    // A malformed entry keeps the empty name and empty params and is still dispatched, so it
    // yields an error in its own place and the results stay aligned with the calls.
    std::string name;
    json::Value params = json::Value::array();
    if (call.is_object()) {
      if (auto it = call.find("methodName"); it != call.end() && it->is_string()) name = it->get<std::string>();
      if (auto it = call.find("params"); it != call.end() && it->is_array()) params = *it;
    }
    auto result = co_await dispatch_aria2_method(s, std::move(name), std::move(params));
    // A success is wrapped in a one-element array and an error goes in bare, which is how clients
    // tell them apart: "OK" becomes ["OK"].
    out.push_back(result ? json::Value::array({std::move(*result)}) : std::move(result.error()));
  }
  co_return out;
}

json::Value method_list() {
  json::Value out = json::Value::array();
  for (auto name : kMethodNames) out.push_back(name);
  return out;
}

}  // namespace

std::span<const std::string_view> aria2_method_names() { return kMethodNames; }

asio::awaitable<Outcome> dispatch_aria2_method(const Aria2State& state, std::string method, json::Value params) {
  // Named parameters or none at all become an empty list, which then fails the token check for an
  // "aria2." method.
  if (!params.is_array()) params = json::Value::array();
  if (method == "system.listMethods") co_return method_list();
  if (method == "system.listNotifications") co_return json::Value::array();
  if (method == "system.multicall") {
    // The list of calls is itself the first parameter. This local copy lives in the coroutine, so
    // the reference multicall holds stays valid while it runs.
    const json::Value calls = params.empty() ? json::Value() : params[0];
    co_return co_await multicall(state, calls);
  }
  // Comes before the name lookup, so without a valid token an unknown method also gets
  // "Unauthorized". It must run once only, since it removes a parameter.
  if (!take_token(state, params)) co_return fail("Unauthorized");
  for (const auto& row : kRows) {
    if (row.name != method) continue;
    // Built before the await: g++ 12 destroys an aggregate built inside a co_await expression twice.
    Params taken{std::move(params)};
    auto outcome = co_await row.method(state, std::move(taken));
    co_return outcome;
  }
  co_return fail(method + " is not supported");
}

}  // namespace orvane::daemon::rest::aria2
