#include "core/rpc/media_methods.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/url.hpp"
#include "core/categories/categories.hpp"
#include "core/helpers/install.hpp"
#include "core/helpers/locate.hpp"
#include "core/helpers/updates.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/helper_host.hpp"
#include "core/manager/manager.hpp"
#include "core/manager/request_rules.hpp"
#include "core/media/extractor_args.hpp"
#include "core/media/format.hpp"
#include "core/media/options.hpp"
#include "core/media/postprocess.hpp"
#include "core/media/ytdlp.hpp"
#include "core/names/filename.hpp"
#include "proto/media_params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::EngineError;

// The settings as the media readers take them.
class HostSettings final : public SettingReader {
 public:
  explicit HostSettings(const HelperHost& host) : host_(host) {}
  json::Value setting(std::string_view key) const override { return host_.setting(key); }

 private:
  const HelperHost& host_;
};

proto::Result<void> check_http_url(std::string_view address) {
  if (!base::is_web_address(address)) {
    return std::unexpected(EngineError::invalid("invalid URL"));
  }
  return {};
}

RpcResult invalid_params(json::ReadError error) {
  return std::unexpected(proto::RpcError{proto::kInvalidParamsCode, std::move(error.message), std::nullopt});
}

MediaHeaders request_headers(const std::optional<std::map<std::string, std::string>>& headers,
                             const std::optional<std::string>& cookies, const std::optional<std::string>& referer) {
  return header_pairs_to_map(headers.value_or(std::map<std::string, std::string>{}), cookies, referer);
}

// ---- media.extract ----

bool wants_signin(const EngineError& e) {
  if (e.kind() != proto::ErrorKind::Media) return false;
  const auto code = e.code();
  return code == "bot_check" || code == "private_video" || code == "login_required" || code == "video_unavailable";
}

bool worth_an_update(const EngineError& e) {
  return e.kind() == proto::ErrorKind::Media && (e.code() == "extract_failed" || e.code() == "video_unavailable");
}

asio::awaitable<RpcResult> media_extract_method(std::shared_ptr<Manager> m, json::Value params) {
  auto host = fresh_helper_host(m);
  auto p = read_params<proto::MediaExtractParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  const HostSettings settings(*host);
  // Cookies the user turned off are used by no run, the sign-in retry included.
  std::optional<std::string> saved = p->cookies;
  if (saved && host->setting(keys::kMediaUseBrowserCookies.name) == json::Value(false)) saved.reset();
  const auto first_cookies = cookies_for_first_attempt(settings, p->url, saved);
  if (auto ok = check_http_url(p->url); !ok) co_return engine_error(ok.error());
  auto extractor = co_await ensure_extractor(host);
  if (!extractor) co_return engine_error(extractor.error());
  const bool youtube = is_youtube_url(p->url);
  if (youtube) {
    // Named: g++ 12 destroys aggregate temporaries of a co_await expression twice.
    auto install = helper_install(host, kDeno);
    auto deno = co_await ensure_helper(std::move(install), std::string(kDeno));
    if (!deno) {
      log::warn(log_target::kMedia, "deno could not be installed; YouTube may show fewer formats", {{"reason", deno.error().code()}});
    }
  }
  const auto headers = request_headers(p->headers, first_cookies, p->referer);
  auto info = co_await probe_media_page(host->data_dir(), *extractor, p->url, headers, subtitle_langs_setting(settings));
  if (!info && worth_an_update(info.error())) {
    const auto reason = info.error().code();
    if (co_await update_extractor(host)) {
      log::info(log_target::kMedia, "yt-dlp updated after a failure, trying again", {{"reason", reason}});
      info = co_await probe_media_page(host->data_dir(), *extractor, p->url, headers, subtitle_langs_setting(settings));
    }
  }
  if (!info && !first_cookies && saved && youtube && wants_signin(info.error())) {
    log::info(log_target::kMedia, "YouTube asks for a sign-in: trying again with the browser's cookies");
    const auto with_cookies = request_headers(p->headers, saved, p->referer);
    info = co_await probe_media_page(host->data_dir(), *extractor, p->url, with_cookies, subtitle_langs_setting(settings));
    if (info) signin_urls().add(p->url);
  }
  if (!info) co_return engine_error(info.error());
  co_return json::to_json_value(*info);
}

// ---- media.add ----

struct MediaAddItem {
  std::string url;
  std::string name;  // without extension
};

std::string chosen_extension(const proto::MediaOptions& options) {
  if (options.audio_only) return audio_codec_args(*options.audio_only, std::nullopt).first;
  return options.container.value_or("mp4");
}

std::string chosen_template(const HelperHost& host, const std::optional<std::string>& given) {
  if (given) return *given;
  const auto setting = host.setting(keys::kMediaFilenameTemplate.name);
  if (setting.is_string()) return setting.get<std::string>();
  return "{title}";
}

struct Items {
  std::vector<MediaAddItem> items;
  std::optional<std::string> subfolder;  // the playlist's title
};

asio::awaitable<proto::Result<Items>> media_items(const std::shared_ptr<HelperHost>& host, const proto::MediaAddParams& p,
                                                  const std::optional<std::string>& cookies,
                                                  const proto::MediaOptions& options) {
  if (p.filename && !p.playlist_items) {
    co_return Items{{{p.url, media_file_stem(sanitize_filename(*p.filename))}}, std::nullopt};
  }
  auto extractor = co_await ensure_extractor(host);
  if (!extractor) co_return std::unexpected(std::move(extractor.error()));
  auto info = co_await probe_media_page(host->data_dir(), *extractor, p.url, request_headers(p.headers, cookies, p.referer), {});
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (info->drm) co_return std::unexpected(EngineError::drm_protected());
  const auto name_template = chosen_template(*host, p.name_template);
  Items out;
  if (!info->playlist) {
    out.items.push_back({p.url, expand_name_template(name_template, 1, info->title, "", info->uploader.value_or(""),
                                                     options.quality)});
    co_return out;
  }
  std::optional<std::set<std::uint32_t>> chosen;
  if (p.playlist_items) {
    auto numbers = parse_playlist_items(*p.playlist_items);
    if (!numbers) co_return std::unexpected(std::move(numbers.error()));
    chosen.emplace(numbers->begin(), numbers->end());
  }
  for (const auto& entry : info->playlist->entries) {
    if (chosen && !chosen->contains(entry.index)) continue;
    out.items.push_back({entry.url, expand_name_template(name_template, entry.index, entry.title, entry.id, "",
                                                         options.quality)});
  }
  out.subfolder = info->playlist->title;
  co_return out;
}

asio::awaitable<RpcResult> media_add_method(std::shared_ptr<Manager> m, json::Value params) {
  auto host = fresh_helper_host(m);
  auto p = proto::read_media_add_params(params);
  if (!p) co_return invalid_params(std::move(p.error()));
  const HostSettings settings(*host);
  const auto cookies = cookies_for_first_attempt(settings, p->url, p->cookies);
  if (auto ok = check_http_url(p->url); !ok) co_return engine_error(ok.error());
  const auto options = resolve_media_options(settings, p->options);
  const auto extension = chosen_extension(options);
  auto items = co_await media_items(host, *p, cookies, options);
  if (!items) co_return engine_error(items.error());
  if (items->items.empty()) co_return engine_error(EngineError::invalid("nothing to download"));

  std::optional<std::string> dir = p->dir;
  const auto subfolder = p->subfolder ? p->subfolder : items->subfolder;
  if (subfolder) {
    std::string base_dir;
    if (dir) {
      base_dir = *dir;
    } else {
      const auto filename = fmt::format("x.{}", extension);
      auto category = m->category_for(p->url, filename);
      if (!category) co_return engine_error(category.error());
      auto target = m->target_dir(*category);
      if (!target) co_return engine_error(target.error());
      base_dir = std::move(*target);
    }
    dir = (fs::path(base_dir) / sanitize_filename(*subfolder)).string();
  }
  host->spawn(ensure_ffmpeg_task(host), "ffmpeg installation");
  json::Value ids = json::Value::array();
  for (const auto& item : items->items) {
    proto::AddParams add;
    add.url = item.url;
    add.filename = fmt::format("{}.{}", item.name, extension);
    add.dir = dir;
    add.queue = p->queue;
    add.start = p->start;
    add.headers = p->headers;
    add.referer = p->referer;
    add.cookies = cookies;
    add.kind = proto::DownloadKind::Media;
    auto id = co_await m->add(std::move(add), options);
    if (!id) co_return engine_error(id.error());
    ids.push_back(std::move(*id));
  }
  co_return json::Value{{"ids", std::move(ids)}};
}

constexpr std::array<MethodRow, 2> kMediaRows{{
    {"media.add", &media_add_method},
    {"media.extract", &media_extract_method},
}};

}  // namespace

MethodRows media_methods() { return kMediaRows; }

}  // namespace orvane::core::rpc
