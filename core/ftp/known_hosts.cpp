/*
 * Decides whether a server's key may be used, by comparing its fingerprint with the one stored for
 * the same host and port. The check looks the server up and, when it is new, adds its line inside
 * one locked file operation; if that fails, it falls back to a plain read.
 */
#include "core/ftp/known_hosts.hpp"

#include <openssl/evp.h>

#include <array>
#include <system_error>

#include "base/base64.hpp"
#include "base/unicode.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "platform/files.hpp"

namespace orvane::core::sftp {
namespace {

std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  // Blank text must leave here, since substr throws when its start lies past the end.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// An unreadable file, or one that is not UTF-8 text, holds no entries.
std::string_view usable(std::string_view content) { return base::is_valid_utf8(content) ? content : std::string_view(); }

}  // namespace

std::string host_key_text(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

std::string host_key_fingerprint(std::string_view key_blob) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(key_blob.data(), key_blob.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // The 32 digest bytes encode to 44 characters with one "=" at the end, so 43 remain once the
  // padding is gone.
  std::string encoded = base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

std::optional<std::string> stored_fingerprint(std::string_view file, std::string_view key_text) {
  while (!file.empty()) {
    const auto end = file.find('\n');
    std::string_view line = file.substr(0, end);
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto space = line.find(' ');
    // The whole field is compared, so "h:22" does not match a line for "h:2222".
    if (space == std::string_view::npos || line.substr(0, space) != key_text) continue;
    // A line with nothing after its space yields an empty text; the server then counts as known
    // and no key matches it.
    return std::string(trim_blank(line.substr(space + 1)));
  }
  return std::nullopt;
}

HostKeyCheck check_sftp_host_key(const std::filesystem::path& data_dir, const std::string& key_text,
                                 std::string_view key_blob, std::atomic<bool>& changed) {
  const std::string fingerprint = host_key_fingerprint(key_blob);
  std::optional<std::string> known;
  std::error_code ec;
  // The error is not read here: a folder that cannot be made shows up when the append fails.
  std::filesystem::create_directories(data_dir, ec);
  const auto path = data_dir / "known_hosts";
  // The lookup and the addition under one lock, so two first connections both keep their line.
  const auto appended = platform::append_locked(path, [&](std::string_view content) -> std::optional<std::string> {
    known = stored_fingerprint(usable(content), key_text);
    // Any entry for the server ends the addition, even one with another fingerprint, so a changed
    // key does not replace the stored one.
    if (known) return std::nullopt;
    // Bytes already there stay; a last line without its line break gets one first.
    std::string line = !content.empty() && content.back() != '\n' ? "\n" : "";
    return line + key_text + " " + fingerprint + "\n";
  });
  // Not writable: the entries there still decide; an unknown server is accepted unstored.
  if (!appended) {
    const auto content = platform::read_file(path);
    // Looked up afresh, because the callback may not have run when the append failed.
    known = content ? stored_fingerprint(usable(*content), key_text) : std::nullopt;
    if (!known) {
      log::warn(log_target::kFtp, "SFTP host key accepted but not stored; a changed key will go unnoticed",
                {{"host", key_text}, {"error", appended.error().message()}});
    }
  }
  // The lookup came before the addition, so a server stored just now still has no known
  // fingerprint and is accepted here.
  if (!known || *known == fingerprint) return HostKeyCheck::Accepted;
  changed.store(true);
  log::warn(log_target::kFtp, "SFTP host key changed; refusing to connect", {{"host", key_text}});
  return HostKeyCheck::Refused;
}

}  // namespace orvane::core::sftp
