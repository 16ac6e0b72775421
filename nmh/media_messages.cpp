// The settings, media and dialog messages.

#include <array>
#include <string_view>

#include "nmh/checks.hpp"
#include "nmh/handler.hpp"
#include "proto/decode.hpp"

namespace orvane::nmh {
namespace {

namespace asio = boost::asio;
using json::Value;

// The keys go out in one request. A count above the number of names would leave empty strings that
// are sent as keys too, so change both together.
constexpr std::array<std::string_view, 9> kExtensionSettings{
    "browser.capture",    "browser.extensions",   "browser.min_size",
    "browser.blocklist",  "browser.url_exclude",  "browser.bypass_key",
    "browser.video_button", "browser.video_button_exclude", "media.min_duration",
};
constexpr std::size_t kMaxTitleChars = 300;
constexpr std::size_t kMaxLinks = 5000;


// The address and, when given, the referer of a video page.
bool page_ok(const std::string& url, const Text& referer) { return check_url(url) && (!referer || check_url(*referer)); }

// Serves the three video kinds, whose address, referer, cookies and agent have the same member
// names. Absent values are sent as null, not left out.
template <class Page>
Value page_context(const Page& m) {
  return members("url", m.url, "headers", agent_headers(m.user_agent), "cookies", text_or_null(m.cookies), "referer",
                 text_or_null(m.referer));
}

// Adds or removes one host of a list setting; the list is written in one "settings.set".
asio::awaitable<std::expected<std::vector<std::string>, std::string>> edit_host_list_setting(
    proto::IpcClient& client, std::string_view key, std::string_view host, bool add) {
  // The normalised host is what gets compared and stored; text that cannot be normalised ends the
  // edit before the engine is called.
  auto normal = normalise_host(host);
  if (!normal) co_return fail("invalid host");
  // The setting is replaced as a whole, so the present list is read first. A failed read returns
  // before the write; going on with an empty list would wipe the user's hosts.
  auto got = co_await call_engine(client, "settings.get", members("keys", one_text(key)));
  if (!got) co_return fail(std::move(got.error()));
  std::vector<std::string> list = host_list(got->is_object() ? got->value(std::string(key), Value()) : Value());
  // Erased even when adding, so the host cannot appear twice: adding a to [a, b] gives [b, a].
  // Removing a host that is not there writes the same hosts back.
  std::erase(list, *normal);
  if (add) list.push_back(*normal);
  auto set = co_await call_engine(client, "settings.set", members("values", members(key, list)));
  if (!set) co_return fail(std::move(set.error()));
  co_return list;
}

asio::awaitable<Outcome> open_screen(proto::IpcClient& client, std::string_view screen, Value payload) {
  // The open request goes out only after the interface is reported ready; otherwise the error
  // comes back and nothing is opened.
  auto ready = co_await ensure_ui_ready(client);
  if (!ready) co_return fail(std::move(ready.error()));
  co_return co_await call_engine(client, "ui.open", members("screen", screen, "payload", std::move(payload)));
}

}  // namespace

std::vector<std::string> host_list(const Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  // An element of another type is dropped, never the user's other hosts with it.
  for (const auto& element : value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, GetSettings) {
  Value keys = Value::array();
  for (auto key : kExtensionSettings) keys.push_back(key);
  auto got = co_await call_engine(client, "settings.get", members("keys", std::move(keys)));
  if (!got) co_return got;
  co_return members("settings", std::move(*got));
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, SetSiteBlocked msg) {
  auto list = co_await edit_host_list_setting(client, "browser.blocklist", msg.host, msg.blocked);
  if (!list) co_return fail(std::move(list.error()));
  // The reply carries the edited list itself, not a fresh read of the setting.
  co_return members("blocklist", std::move(*list));
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, SetVideoButtonHidden msg) {
  auto list = co_await edit_host_list_setting(client, "browser.video_button_exclude", msg.host, msg.hidden);
  if (!list) co_return fail(std::move(list.error()));
  co_return members("hosts", std::move(*list));
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, ReportMedia msg) {
  if (!check_url(msg.url) || (msg.page_url && !check_url(*msg.page_url))) co_return fail("invalid URL");
  using K = proto::DownloadKind;
  // Any other kind that the decoder let through is refused here.
  if (msg.kind != K::Http && msg.kind != K::Hls && msg.kind != K::Dash && msg.kind != K::Media) {
    co_return fail("invalid kind");
  }
  // A long title is cut, not refused; a missing one is sent as null.
  const Value title = msg.title ? Value(first_chars(*msg.title, kMaxTitleChars)) : Value(nullptr);
  co_return co_await call_engine(client, "media.report",
                                 members("url", msg.url, "kind", json::enum_text(msg.kind), "title", title,
                                         "page_url", text_or_null(msg.page_url)));
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, VideoFormats msg) {
  if (!page_ok(msg.url, msg.referer)) co_return fail("invalid URL");
  auto got = co_await call_engine(client, "media.extract", page_context(msg));
  if (!got) co_return got;
  auto info = proto::decode<proto::MediaInfo>(*got);
  if (!info) co_return fail(std::move(info.error().message));
  // One format of either kind is enough, so a video whose formats are all Both still reports
  // audio.
  const bool audio = std::any_of(info->formats.begin(), info->formats.end(), [](const proto::MediaFormat& f) {
    return f.kind == proto::MediaFormatKind::Audio || f.kind == proto::MediaFormatKind::Both;
  });
  // The playlist is reduced to yes or no, and the formats go out as the options built from them,
  // not as they came.
  co_return members("title", info->title, "drm", info->drm, "playlist", info->playlist.has_value(), "audio", audio,
                   "options", video_options(info->formats));
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, AddVideo msg) {
  if (!page_ok(msg.url, msg.referer)) co_return fail("invalid URL");
  if (msg.format_id && !format_id_ok(*msg.format_id)) co_return fail("invalid format");
  // The text must match exactly, so "MP3" is refused; an absent value passes and is sent as null.
  if (msg.audio_only && *msg.audio_only != "mp3" && *msg.audio_only != "m4a") co_return fail("invalid format");
  Value params = page_context(msg);
  params["format_id"] = text_or_null(msg.format_id);
  params["quality"] = msg.quality ? Value(*msg.quality) : Value(nullptr);
  params["audio_only"] = text_or_null(msg.audio_only);
  co_return co_await call_engine(client, "media.add", std::move(params));
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, OpenVideo msg) {
  if (!page_ok(msg.url, msg.referer)) co_return fail("invalid URL");
  co_return co_await open_screen(client, "video", page_context(msg));
}

asio::awaitable<Outcome> handle(proto::IpcClient& client, OpenLinks msg) {
  if (!check_url(msg.page_url)) co_return fail("invalid URL");
  // The count is tested before the filter below: 5001 links are refused even if half of them are
  // bad.
  if (msg.links.empty() || msg.links.size() > kMaxLinks) co_return fail("invalid links");
  Value links = Value::array();
  for (auto& link : msg.links) {
    // Bad links are dropped one by one, unlike in AddBatch, where one refuses the whole message.
    // Three links with one bad send two, and if all are bad an empty list is sent.
    if (check_url(link)) links.push_back(std::move(link));
  }
  co_return co_await open_screen(client, "grabber",
                                 members("start_url", msg.page_url, "referer", msg.page_url, "links", std::move(links)));
}

}  // namespace orvane::nmh
