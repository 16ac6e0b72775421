/*
 * Lets a plugin turn one add request into the downloads behind its address. `resolve_add_request`
 * finds the first plugin whose `matches` fit, runs its export "resolve" on the blocking executor
 * and hands the JSON answer to `requests_from_answer`, which merges each item with the original
 * request. Without a fitting plugin, or with an empty answer, the request goes on unchanged. One
 * bad item fails the whole answer, so no partial list is returned.
 */
#include "core/plugins/resolve.hpp"

#include <algorithm>
#include <array>

#include "base/json/json.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/plugins/patterns.hpp"
#include "core/plugins/registry.hpp"

namespace orvane::core::plugins {
namespace {

namespace asio = boost::asio;

constexpr std::array<std::string_view, 6> kItemSchemes{"http", "https", "ftp", "ftps", "sftp", "magnet"};

proto::EngineError bad_result(const LoadedPlugin& plugin, const std::string& why) {
  return proto::EngineError::plugin(plugin.info.id + ": bad resolve result: " + why);
}

// Strict reading: a repeated key, an answer that is not an array or one element of the wrong shape
// rejects everything, with the plugin's id in the error.
proto::Result<std::vector<Item>> read_items(const LoadedPlugin& plugin, std::string_view answer) {
  auto value = json::parse(answer, json::ParseOptions{.reject_duplicate_keys = true});
  if (!value) return std::unexpected(bad_result(plugin, value.error().message));
  if (!value->is_array()) return std::unexpected(bad_result(plugin, json::invalid_type(*value, "a sequence").message));
  std::vector<Item> items;
  for (const auto& element : *value) {
    auto item = json::read_record<Item>(element);
    if (!item) return std::unexpected(bad_result(plugin, item.error().message));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

PluginHandle find_plugin_for_url(const std::filesystem::path& data_dir, std::string_view url) {
  auto parsed = base::Url::parse(base::trim(url));
  if (!parsed) return nullptr;
  // The scan is sorted by name, so when several plugins fit, the first by name gets the address.
  for (auto& plugin : scan_plugins(data_dir)) {
    const auto& matches = plugin->info.matches;
    if (std::any_of(matches.begin(), matches.end(), [&](const std::string& m) { return plugin_match_fits(m, *parsed); })) {
      return plugin;
    }
  }
  return nullptr;
}

proto::Result<proto::AddParams> items_to_add_requests(const Item& item, const LoadedPlugin& plugin,
                                                      const proto::AddParams& request, bool single,
                                                      const std::optional<std::string>& default_referer) {
  const auto scheme = base::ascii_lower(std::string_view(item.url).substr(0, item.url.find(':')));
  if (std::find(kItemSchemes.begin(), kItemSchemes.end(), scheme) == kItemSchemes.end()) {
    return std::unexpected(proto::EngineError::plugin(plugin.info.id + ": unsupported address " + item.url));
  }
  // Starting from a copy carries over the request fields that are not set below.
  proto::AddParams out = request;
  out.url = item.url;
  // The user's file name applies only to a lone item; with several, each keeps its own, since one
  // name cannot serve them all.
  out.filename = single && request.filename ? request.filename : item.filename;
  // The item's referer comes first, then the request's, then the address that was resolved.
  out.referer = item.referer ? item.referer : request.referer ? request.referer : default_referer;
  std::map<std::string, std::string> headers = request.headers.value_or(std::map<std::string, std::string>{});
  if (item.headers) {
    // On the same header name the item's value replaces the request's; the request's other headers
    // stay.
    for (const auto& [name, value] : *item.headers) headers.insert_or_assign(name, value);
  }
  out.headers = headers.empty() ? std::nullopt : std::optional(std::move(headers));
  return out;
}

proto::Result<std::vector<proto::AddParams>> requests_from_answer(const LoadedPlugin& plugin,
                                                                  const proto::AddParams& request,
                                                                  const std::string& address, std::string_view answer) {
  auto items = read_items(plugin, answer);
  if (!items) return std::unexpected(std::move(items.error()));
  log::info(log_target::kPlugins, "plugin resolved an address",
            {{"plugin", plugin.info.id}, {"url", address}, log::num("found", items->size())});
  if (items->empty()) return std::vector<proto::AddParams>{request};
  std::optional<std::string> default_referer;
  // Only a web address can stand in as referer; one such as "magnet:..." leaves the default unset.
  if (address.starts_with("http://") || address.starts_with("https://")) default_referer = address;
  std::vector<proto::AddParams> requests;
  for (const auto& item : *items) {
    auto mapped = items_to_add_requests(item, plugin, request, items->size() == 1, default_referer);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    requests.push_back(std::move(*mapped));
  }
  return requests;
}

// The parameters are taken by value so that they live in the coroutine's frame across the wait.
asio::awaitable<proto::Result<std::vector<proto::AddParams>>> resolve_add_request(ResolveServices services,
                                                                                proto::AddParams request) {
  auto plugin = find_plugin_for_url(services.data_dir, request.url);
  if (!plugin) co_return std::vector<proto::AddParams>{std::move(request)};
  // The plugin gets the trimmed address, the same form that was used for matching. The task below
  // holds its own copy of it and a plugin handle, so the plugin stays alive even if it is removed
  // meanwhile.
  auto address = std::string(base::trim(request.url));
  // Named and moved in: g++ 12 destroys a lambda temporary in a co_await twice.
  auto run_plugin_resolve = [plugin, client = std::move(services.client), input = address]() -> proto::Result<std::string> {
    // Exceptions become a plugin error here, so the caller sees one kind of failure, as a result.
    try {
      return call_plugin_export(*plugin, client, "resolve", &input);
    } catch (const std::exception& e) {
      return std::unexpected(proto::EngineError::plugin(e.what()));
    }
  };
  auto answer = co_await services.blocking.run(std::move(run_plugin_resolve));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return requests_from_answer(*plugin, request, address, *answer);
}

}  // namespace orvane::core::plugins
