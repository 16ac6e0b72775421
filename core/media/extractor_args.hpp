#pragma once
// The command line every extractor run starts from, the request headers as extractor switches and
// as ffmpeg header lines, and the few rules about YouTube pages and their cookies.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings/reader.hpp"
#include "proto/error.hpp"

namespace orvane::core {

// Request headers of a media request: names in lower case (see `header_pairs_to_map`).
using MediaHeaders = std::map<std::string, std::string>;

// The common arguments and the cookie file written for them. The record owns the file: dropping
// it deletes the file, so keep it alive until the extractor has ended.
class ExtractorArgs {
 public:
  ExtractorArgs() = default;
  ExtractorArgs(ExtractorArgs&& other) noexcept;
  ExtractorArgs& operator=(ExtractorArgs&& other) noexcept;
  ExtractorArgs(const ExtractorArgs&) = delete;
  ExtractorArgs& operator=(const ExtractorArgs&) = delete;
  ~ExtractorArgs();

  std::vector<std::string> args;
  const std::optional<std::filesystem::path>& cookie_file() const { return cookie_file_; }
  void own_cookie_file(std::filesystem::path path);

 private:
  std::optional<std::filesystem::path> cookie_file_;
};

// Where cookie files go: "cookies" in the engine's private runtime folder, made 0700. Cookies are
// secrets, and a shared temporary folder is open to others and to planted links.
proto::Result<std::filesystem::path> cookie_dir();

// Plain, configuration-free output switches, deno when there is one, then the headers: user-agent
// and referer as their switches, a cookie as a Netscape cookie file, others as "--add-header".
// A header value with a byte outside tab and 0x20-0x7E is left out. Fails "invalid URL" for an
// address without a host, with the disk error when the cookie file cannot be written.
proto::Result<ExtractorArgs> extractor_args(const std::filesystem::path& data_dir, std::string_view page,
                                            const MediaHeaders& headers);

// "name: value\n" for every header whose value is tab or visible ASCII.
std::string header_pairs(const MediaHeaders& headers);
// The same lines for ffmpeg's "-headers". The pairs come from the extractor's report, which a site
// controls: a pair whose name is not a token or whose value is not tab or visible ASCII is left
// out, so no line break can smuggle in another header.
std::string ffmpeg_header_lines(const std::vector<std::pair<std::string, std::string>>& headers);

// A page of youtube.com, youtu.be or youtube-nocookie.com, or of a subdomain of one of them.
bool is_youtube_url(std::string_view address);

// The YouTube pages on which a run with the browser's cookies got past a sign-in request; kept for
// the engine's life.
class SigninUrls {
 public:
  void add(std::string url);
  bool contains(const std::string& url) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> urls_;
};
SigninUrls& signin_urls();

// The cookies for the first extractor run on a page: none when `media.use_browser_cookies` is
// false; on a YouTube page only when that very address needed a sign-in before.
std::optional<std::string> cookies_for_first_attempt(const SettingReader& settings, std::string_view page,
                                                     const std::optional<std::string>& cookies);

}  // namespace orvane::core
