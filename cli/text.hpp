#pragma once
// The pieces of `orvane`'s human output and the argument texts it interprets.

#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/events.hpp"

namespace orvane::cli {

// The failure of a command: printed as "orvane: {message}", ending the process with `code`.
struct CliError {
  std::string message;
  int code = 1;
};

template <class T = void>
using CliResult = std::expected<T, CliError>;

inline constexpr int kExitEngineError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnreachable = 3;

// "1023 B", "1.0 KB", ..., "2048.0 TB".
std::string human_size(std::uint64_t bytes);
// The part of an id after its last "-", at most 8 characters.
std::string short_id(std::string_view id);
// downloaded / size as a whole percentage ("47%"), "-" without a size or with size 0.
std::string percent_text(std::uint64_t downloaded, std::optional<std::uint64_t> size);
// The `--wait` progress line, starting with "\r" and without a line end; `done` shows 100%
// whatever the counts say.
std::string progress_line(const proto::event::DownloadProgress& p, bool done = false);

// Control characters (C0 but tab, DEL, C1) and bytes that are not UTF-8 shown as escapes, so a
// name from the network cannot drive the terminal.
std::string escape_controls(std::string_view text);

// "2M", "500k", "1.5G", "10": bytes (per second). Refuses what is not a size, negative values,
// NaN, and values that round down to 0 while not being 0.
CliResult<std::uint64_t> parse_size(std::string_view text);
// Exactly "off" in any ASCII case.
bool is_off(std::string_view text);
// The name (before any "?" or "#") ends with ".meta4" or ".metalink", in any ASCII case.
bool is_metalink_name(std::string_view text);
// Made absolute against the current directory, "." and ".." resolved without looking at the
// disk; an empty text is returned unchanged.
std::string absolutize_path(std::string_view path);

// The addresses of a list file: trimmed lines that start with http://, https://, ftp://, ftps://
// or sftp://, in file order. A leading byte-order mark is not part of the first line.
std::vector<std::string> addresses_from_list(std::string_view text);

// The system's text for a failed file operation on `path`: "{path}: {text} (os error N)".
std::string file_error(std::string_view path, int err);

// What is left in `in`, read in large blocks (a list or a Metalink file may near 16 MiB).
std::string read_rest(std::istream& in);

// Reads a whole file that must be UTF-8 text.
CliResult<std::string> read_text_file(const std::string& path);

}  // namespace orvane::cli
