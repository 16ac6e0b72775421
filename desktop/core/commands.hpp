#pragma once
// The pure parts of the page's commands, apart from the windows they act on.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "desktop/core/shell_port.hpp"

namespace orvane::desktop {

inline constexpr Size kPopupMinimum{460, 360};

// The popup's inner size by the payload's text member `kind`; 620 × 520 otherwise.
Size popup_size(const json::Value& dialog);

// The extension of a path's last component, lower-cased (ASCII): after its last dot, none for a
// name that starts with its only dot and for "." and "..".
std::string text_extension(std::string_view path);

inline constexpr std::string_view kOnlyTextFiles = "only .txt or .log files";

// Writes `text` to `path` (created or truncated, no folder made) when its extension is txt or
// log; else kOnlyTextFiles, or the system's error text.
std::expected<void, std::string> save_text(const std::filesystem::path& path, std::string_view text);

// "file://" and the path, percent-encoded outside the unreserved characters and "/".
std::string file_uri(const std::filesystem::path& path);

// The folder show_in_folder opens for a path where nothing exists: its parent, or the path itself
// when it has none.
std::filesystem::path folder_to_open(const std::filesystem::path& path);

// {"code":…,"message":…,"reason":…} in this order.
std::string rpc_error_text(std::int64_t code, std::string_view message, const std::optional<std::string>& reason);

// {"ok":<value>} and {"err":<value>} around JSON text.
std::string ok_reply(std::string_view value_json);
std::string err_reply(std::string_view value_json);
// {"err":"<text>"}.
std::string err_text_reply(std::string_view text);

}  // namespace orvane::desktop
