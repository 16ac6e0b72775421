#pragma once
// The web interface compiled into the program: every file of its build output as one brotli
// stream, found by exact path, decompressed anew on every request.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::desktop {

struct AssetEntry {
  std::string_view path;                 // "/index.html", "/assets/index-….js"
  std::span<const unsigned char> data;   // brotli
};

struct PageDigests {
  std::string_view page;                      // "/index.html"
  std::span<const std::string_view> digests;  // its inline scripts, "'sha256-…'"
};

struct AssetTable {
  std::span<const AssetEntry> entries;          // sorted by path
  std::span<const std::string_view> scripts;    // "'sha256-…'" of every script file
  std::span<const PageDigests> pages;
};

// The table the build generated from desktop/ui's output.
const AssetTable& embedded_assets();

// The decompressed bytes of exactly `path`; none when there is no such entry or it does not
// decompress.
std::optional<std::string> asset_bytes(const AssetTable& table, std::string_view path);

// The global digests, then the page's own ones.
std::string script_sources(const AssetTable& table, std::string_view page);

struct ServedAsset {
  std::string path;                 // the entry that answered
  std::string body;
  std::string content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header, HTML answers only
};

// Answers a request path of orvane-ui://localhost/ (query and fragment ignored): the path, then
// with ".html", then with "/index.html", then the entry page. None only for a table without an
// entry page.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// By the bytes' signature, else by the path's extension.
std::string content_type_of(std::string_view path, std::string_view bytes);

}  // namespace orvane::desktop
