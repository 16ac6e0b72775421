#pragma once
// SSH server keys by trust on first use: `<data_dir>/known_hosts` holds one line per server, its
// key text ("host:port"), a space and the key's SHA-256 fingerprint. The first key seen is stored;
// a later connection that presents another one is refused.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core::sftp {

// "host:port", the host as the URL parser gives it (letter case kept), the port always written.
std::string host_key_text(std::string_view host, std::uint16_t port);

// "SHA256:" and the unpadded Base64 of the SHA-256 of the key in SSH wire encoding.
std::string host_key_fingerprint(std::string_view key_blob);

// The fingerprint of the first line of `file` whose host field is `key_text`: lines end at "\n"
// (a "\r" before it is dropped), split at their first space, the fingerprint trimmed of white
// space; a line without a space plays no part. None when no line names the host.
std::optional<std::string> stored_fingerprint(std::string_view file, std::string_view key_text);

enum class HostKeyCheck { Accepted, Refused };

// The check of one connection. A known server with the same key is accepted; with another key it
// is refused, `changed` is set and a warning is logged. An unknown server is stored (the folder
// made when missing; the line starts on a line of its own) and accepted; when it cannot be stored
// it is accepted all the same with a warning, and the next connection finds it unknown again.
HostKeyCheck check_sftp_host_key(const std::filesystem::path& data_dir, const std::string& key_text,
                                 std::string_view key_blob, std::atomic<bool>& changed);

}  // namespace orvane::core::sftp
