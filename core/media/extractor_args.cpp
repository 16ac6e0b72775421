/*
 * Builds the argument list that extractor runs share and turns request headers into switches, a
 * cookie file or ffmpeg header lines. `extractor_args` checks the page address, starts from fixed
 * switches, adds the deno runtime when one is found, then walks the headers. A cookie goes to disk
 * through `write_cookie_file`, and the returned `ExtractorArgs` owns that file, so the record has
 * to outlive the process that reads it. `cookies_for_first_attempt` decides whether cookies are
 * offered at all, using the shared, mutex-guarded set behind `signin_urls`.
 */
#include "core/media/extractor_args.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "core/helpers/locate.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"
#include "platform/local_socket.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kCommonSwitches{"--no-warnings", "--no-progress", "--ignore-config",
                                                          "--no-cache-dir"};
constexpr std::array<std::string_view, 3> kYoutubeDomains{"youtube.com", "youtu.be", "youtube-nocookie.com"};

// Judges bytes, not characters: a UTF-8 letter such as "é" is made of bytes above 0x7E, so the
// value is refused. CR, LF and NUL are refused too, which keeps one value on one line of the
// cookie file or header text. An empty value passes.
bool is_plain_value(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// An HTTP field name: one or more token characters (RFC 9110).
bool is_token(std::string_view name) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  // The lambda takes `unsigned char` because std::isalnum is undefined for the negative values a
  // plain char can hold.
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](unsigned char c) {
    return std::isalnum(c) || kMarks.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string cookie_domain(std::string_view host) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  return fmt::format(".{}", host);
}

// Writes one row for each "name=value" piece of a Cookie header. "a=1; b=x=y" gives two rows, a
// with "1" and b with "x=y", because a piece is split at its first "=". A piece without "=" is
// left out.
std::string cookie_file_text(std::string_view host, std::string_view cookie) {
  const auto domain = cookie_domain(host);
  std::string text = "# Netscape HTTP Cookie File\n";
  while (true) {
    const auto semicolon = cookie.find(';');
    const auto piece = base::trim(cookie.substr(0, semicolon));
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      // Columns: domain, subdomains too, path, secure only, expiry, name, value. A Cookie header
      // carries just the last two, so the rest are fixed; expiry 0 marks a session cookie.
      text += fmt::format("{}\tTRUE\t/\tFALSE\t0\t{}\t{}\n", domain, piece.substr(0, eq), piece.substr(eq + 1));
    }
    if (semicolon == std::string_view::npos) break;
    cookie.remove_prefix(semicolon + 1);
  }
  return text;
}

proto::Result<fs::path> write_cookie_file(std::string_view host, std::string_view cookie) {
  auto dir = cookie_dir();
  if (!dir) return std::unexpected(dir.error());
  // A new id in each name keeps runs that overlap from sharing a file, so one record's destructor
  // does not delete the cookies of another run.
  auto path = *dir / fmt::format("orvane-cookies-{}.txt", base::new_id());
  if (auto written = platform::write_new_file(path, cookie_file_text(host, cookie), 0600); !written) {
    return std::unexpected(proto::EngineError::io(written.error()));
  }
  return path;
}

void append_runtime(std::vector<std::string>& args, const fs::path& data_dir) {
  const auto deno = helper_path(data_dir, "deno");
  // A missing deno is no error: the extractor is then started without the runtime switch.
  if (!deno) return;
  args.emplace_back("--js-runtimes");
  args.push_back("deno:" + base::to_valid_utf8(deno->native()));
}

}  // namespace

// The exchange leaves `other` without a path. A plain move of the optional would leave it engaged,
// and the destructor of `other` would still try to remove a file.
ExtractorArgs::ExtractorArgs(ExtractorArgs&& other) noexcept
    : args(std::move(other.args)), cookie_file_(std::exchange(other.cookie_file_, std::nullopt)) {}

ExtractorArgs& ExtractorArgs::operator=(ExtractorArgs&& other) noexcept {
  // Without this check a self-move would delete the very file the record still names in its
  // arguments.
  if (this != &other) {
    if (cookie_file_) remove_quietly(*cookie_file_);
    args = std::move(other.args);
    cookie_file_ = std::exchange(other.cookie_file_, std::nullopt);
  }
  return *this;
}

ExtractorArgs::~ExtractorArgs() {
  if (cookie_file_) remove_quietly(*cookie_file_);
}

void ExtractorArgs::own_cookie_file(fs::path path) {
  // The extractor takes the last "--cookies"; an earlier file of the same line is no longer read.
  if (cookie_file_) remove_quietly(*cookie_file_);
  cookie_file_ = std::move(path);
}

proto::Result<fs::path> cookie_dir() {
  const auto runtime = platform::runtime_dir();
  if (!runtime) return std::unexpected(proto::EngineError::io(runtime.error()));
  auto dir = *runtime / "cookies";
  if (auto made = platform::make_private_dir(dir); !made) return std::unexpected(proto::EngineError::io(made.error()));
  return dir;
}

proto::Result<ExtractorArgs> extractor_args(const fs::path& data_dir, std::string_view page,
                                            const MediaHeaders& headers) {
  const auto url = base::Url::parse(page);
  if (!url || url->hostname().empty()) return std::unexpected(proto::EngineError::invalid("invalid URL"));
  ExtractorArgs out;
  out.args.assign(kCommonSwitches.begin(), kCommonSwitches.end());
  append_runtime(out.args, data_dir);
  for (const auto& [name, value] : headers) {
    if (!is_plain_value(value)) continue;
    // Names are matched in lower case, so callers have to fold them first; "Cookie" would miss its
    // branch and go out as "--add-header".
    if (name == "user-agent" || name == "referer") {
      out.args.push_back("--" + name);
      out.args.push_back(value);
    } else if (name == "cookie") {
      auto file = write_cookie_file(url->hostname(), value);
      if (!file) return std::unexpected(file.error());  // `out` deletes an earlier file
      out.args.emplace_back("--cookies");
      out.args.push_back(file->native());
      // Ownership passes after the path has been copied into the arguments, since the move empties
      // `*file`.
      out.own_cookie_file(std::move(*file));
    } else {
      out.args.emplace_back("--add-header");
      out.args.push_back(fmt::format("{}:{}", name, value));
    }
  }
  return out;
}

std::string header_pairs(const MediaHeaders& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (is_plain_value(value)) out += fmt::format("{}: {}\n", name, value);
  }
  return out;
}

std::string ffmpeg_header_lines(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (is_token(name) && is_plain_value(value)) out += fmt::format("{}: {}\n", name, value);
  }
  return out;
}

bool is_youtube_url(std::string_view address) {
  const auto url = base::Url::parse(address);
  if (!url || url->hostname().empty()) return false;
  const auto host = base::ascii_lower(url->hostname());
  for (const auto domain : kYoutubeDomains) {
    if (host == domain) return true;
    // The byte before the suffix has to be a dot: "music.youtube.com" matches (17 - 11 - 1 = 5,
    // and byte 5 is "."), "notyoutube.com" does not. The size test comes first so the index cannot
    // wrap below zero.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

void SigninUrls::add(std::string url) {
  std::lock_guard lock(mutex_);
  urls_.insert(std::move(url));
}

bool SigninUrls::contains(const std::string& url) const {
  std::lock_guard lock(mutex_);
  return urls_.contains(url);
}

SigninUrls& signin_urls() {
  // Built on the first call; the language makes that initialisation thread-safe, and later access
  // is guarded by the object's own mutex.
  static SigninUrls urls;
  return urls;
}

std::optional<std::string> cookies_for_first_attempt(const SettingReader& settings, std::string_view page,
                                                     const std::optional<std::string>& cookies) {
  if (!cookies) return std::nullopt;
  // Only a stored `false` turns cookies off here; a setting of another value lets the page rules
  // below decide.
  if (settings.setting(keys::kMediaUseBrowserCookies.name) == json::Value(false)) return std::nullopt;
  if (!is_youtube_url(page)) return cookies;
  // The address is compared as exact text, so the same video under a different query string counts
  // as a page that has not needed a sign-in.
  if (signin_urls().contains(std::string(page))) return cookies;
  return std::nullopt;
}

}  // namespace orvane::core
