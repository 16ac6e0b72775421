#pragma once
// The add hook: an address that a plugin serves becomes the downloads its export "resolve" lists.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking.hpp"
#include "core/plugins/runtime.hpp"
#include "proto/add_params.hpp"

namespace orvane::core::plugins {

// One element of the answer of "resolve".
struct Item {
  std::string url;
  std::optional<std::string> filename;
  std::optional<std::string> referer;
  std::optional<std::map<std::string, std::string>> headers;
};

// The first plugin, in registry order, with a `matches` entry that fits the address.
PluginHandle find_plugin_for_url(const std::filesystem::path& data_dir, std::string_view url);

proto::Result<proto::AddParams> items_to_add_requests(const Item& item, const LoadedPlugin& plugin,
                                                      const proto::AddParams& request, bool single,
                                                      const std::optional<std::string>& default_referer);

// The requests made of the plugin's answer for `request` (whose address, trimmed, is `address`).
proto::Result<std::vector<proto::AddParams>> requests_from_answer(const LoadedPlugin& plugin,
                                                                  const proto::AddParams& request,
                                                                  const std::string& address, std::string_view answer);

// What the hook takes of the engine: its data directory, its current HTTP client and runtime, and
// the blocking pool the plugin runs in.
struct ResolveServices {
  std::filesystem::path data_dir;
  PluginClient client;
  BlockingPool& blocking;
};

// The request alone when no plugin serves it or the plugin lists nothing.
boost::asio::awaitable<proto::Result<std::vector<proto::AddParams>>> resolve_add_request(ResolveServices services,
                                                                                       proto::AddParams request);

}  // namespace orvane::core::plugins

namespace orvane::json {

template <>
struct RecordSpec<core::plugins::Item> {
  using P = core::plugins::Item;
  static constexpr std::string_view name = "Item";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::url>("url"), optional<&P::filename>("filename"),
                                     optional<&P::referer>("referer"), optional<&P::headers>("headers")};
    return f;
  }
};

}  // namespace orvane::json
