/*
 * Answers page requests from the compiled-in asset table. serve_asset turns a request path into a
 * few candidate paths, and the first one that asset_bytes can find and decompress wins.
 * content_type_of then labels the bytes, and an HTML answer also gets a policy extended by
 * script_sources. Nothing is kept between calls, and the lookup is a binary search that relies on
 * the entries being sorted by path.
 */
#include "desktop/core/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "desktop/config/config.hpp"

namespace orvane::desktop {

namespace {

constexpr std::size_t kStep = 4096;

// The bound is the first entry not less than `path`, so a missing path lands on its successor or
// on the end; hence the second test for equality.
const AssetEntry* find_entry(const AssetTable& table, std::string_view path) {
  auto it = std::ranges::lower_bound(table.entries, path, {}, &AssetEntry::path);
  return it != table.entries.end() && it->path == path ? &*it : nullptr;
}

// Decodes in fixed steps of input and output, so a request holds no more than the answer.
std::optional<std::string> decompress(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, kStep> buffer;
  std::size_t offset = 0;
  for (;;) {
    std::size_t chunk = std::min(kStep, data.size() - offset);
    const std::uint8_t* next_in = data.data() + offset;
    std::size_t avail_in = chunk;
    BrotliDecoderResult result;
    // One chunk of input can unpack to more than the buffer holds, so the decoder is drained
    // before new input is fed. Each round appends just the bytes written, buffer.size() -
    // avail_out.
    do {
      std::uint8_t* next_out = buffer.data();
      std::size_t avail_out = buffer.size();
      result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - avail_in;
    // The stream has to end exactly at the last byte of the data: leftover bytes fail the whole
    // entry.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return offset == data.size() ? std::optional(std::move(out)) : std::nullopt;
    // Wanting more input when none is left means a truncated stream. Empty data ends here too, in
    // the first round.
    if (result == BROTLI_DECODER_RESULT_ERROR || offset == data.size()) return std::nullopt;
  }
}

std::string_view extension_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

std::optional<std::string> asset_bytes(const AssetTable& table, std::string_view path) {
  const AssetEntry* entry = find_entry(table, path);
  if (!entry) return std::nullopt;
  return decompress(entry->data);
}

std::string script_sources(const AssetTable& table, std::string_view page) {
  std::string out;
  // The space goes before each digest, so the result can be appended directly to "script-src
  // 'self'" and is empty when there are no digests.
  auto add = [&](std::string_view digest) {
    out += ' ';
    out += digest;
  };
  for (auto d : table.scripts) add(d);
  for (const auto& p : table.pages) {
    if (p.page == page) std::ranges::for_each(p.digests, add);
  }
  return out;
}

std::string content_type_of(std::string_view path, std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF")) return "application/font-woff";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // No signature matched, so the lower-cased extension decides: "/a/Logo.SVG" gives "svg" and so
  // "image/svg+xml".
  std::string ext(extension_of(path));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"},
      {"png", "image/png"},        {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},     {"webp", "image/webp"},
      {"woff", "application/font-woff"}, {"woff2", "application/font-woff"},
      {"txt", "text/plain"},       {"wasm", "application/wasm"},
  };
  for (auto [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string base = path.empty() ? "/index.html" : path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  // "/help?x=1" is tried as "/help", "/help.html", "/help/index.html" and at last "/index.html",
  // so an unknown path still gets the entry page.
  const std::string tries[] = {base, base + ".html", base + "/index.html", "/index.html"};
  for (const auto& candidate : tries) {
    auto bytes = asset_bytes(table, candidate);
    if (!bytes) continue;
    ServedAsset served{.path = candidate, .body = std::move(*bytes)};
    served.content_type = content_type_of(candidate, served.body);
    if (served.content_type == "text/html") {
      // The digests are looked up by the candidate that answered, not by the requested path, so a
      // fallback to "/index.html" carries that page's own inline scripts.
      served.policy = std::string(config::kContentPolicy) + "; script-src 'self'" + script_sources(table, candidate);
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace orvane::desktop
