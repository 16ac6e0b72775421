/*
 * Turns URLs from outside into the page's add_link command. A second start's arguments are
 * filtered into a JSON array and go through the same function as any other incoming array, so the
 * same rules hold: one entry that is no URL rejects the whole array, and at most one link is
 * added.
 */
#include "desktop/integration/deep_links.hpp"

#include <algorithm>

#include "base/url.hpp"
#include "desktop/config/config.hpp"
#include "desktop/core/desktop.hpp"
#include "desktop/integration/links.hpp"

namespace orvane::desktop {

void on_deep_link_urls(Desktop& desktop, const json::Value& urls) {
  if (!urls.is_array()) return;
  std::vector<base::Url> parsed;
  for (const auto& item : urls) {
    if (!item.is_string()) return;
    auto url = base::Url::parse(item.get_ref<const std::string&>());
    if (!url) return;
    parsed.push_back(std::move(*url));
  }
  // Runs only after the whole array has parsed, so a broken later entry cannot follow a link
  // already handed over.
  for (const auto& url : parsed) {
    if (auto link = parse_deep_link(url)) {
      json::Value args = json::Value::object();
      args["text"] = *link;
      desktop.handle("main", "add_link", json::dump(args), [](std::string) {});
      return;
    }
  }
}

void on_second_instance(Desktop& desktop, std::span<const std::string> argv, std::string_view) {
  json::Value urls = json::Value::array();
  for (std::size_t i = 1; i < argv.size(); ++i) {
    auto url = base::Url::parse(argv[i]);
    if (url && url->scheme() == config::kDeepLinkScheme) urls.push_back(url->href());
  }
  if (!urls.empty()) on_deep_link_urls(desktop, urls);
  if (std::ranges::find(argv, std::string_view("--background")) == argv.end()) desktop.show_main();
}

}  // namespace orvane::desktop
