/*
 * Holds the window-free work behind the page's commands: choosing a popup size, writing a text
 * file, building file URIs and composing the JSON replies. The functions share no state and can be
 * called in any order. Failures come back as text, which err_text_reply can wrap for the page.
 */
#include "desktop/core/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "proto/client/engine_start.hpp"

namespace orvane::desktop {

namespace {

std::string system_text(int error) { return proto::os_error_text({error, std::generic_category()}); }

}  // namespace

Size popup_size(const json::Value& dialog) {
  static constexpr std::array<std::pair<std::string_view, Size>, 5> kSizes = {{
      {"playlist", {800, 720}},
      {"fileinfo", {640, 580}},
      {"grabber", {900, 760}},
      {"video", {660, 660}},
      {"batch", {720, 680}},
  }};
  // A payload that is no object, has no text `kind` or names an unknown one falls through to the
  // default size.
  if (dialog.is_object()) {
    auto kind = dialog.find("kind");
    if (kind != dialog.end() && kind->is_string()) {
      const auto& text = kind->get_ref<const std::string&>();
      for (const auto& [name, size] : kSizes) {
        if (name == text) return size;
      }
    }
  }
  return {620, 520};
}

std::string text_extension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::expected<void, std::string> save_text(const std::filesystem::path& path, std::string_view text) {
  std::string ext = text_extension(path.native());
  if (ext != "txt" && ext != "log") return std::unexpected(std::string(kOnlyTextFiles));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_text(errno));
  // write may take only part of the text, so the loop drops what was written and goes on with the
  // rest; an interrupted call is simply repeated.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(system_text(e));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(system_text(errno));
  return {};
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Works byte by byte, and unsigned, so that c >> 4 stays within 0 to 15. A space (0x20) becomes
  // "%20", and a two-byte UTF-8 character becomes two escapes.
  for (unsigned char c : path.native()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "/dl/a.iso" gives "/dl". "a.iso" has an empty parent and "/" is its own parent, so both come
// back unchanged.
std::filesystem::path folder_to_open(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() || parent == path ? path : parent;
}

std::string rpc_error_text(std::int64_t code, std::string_view message, const std::optional<std::string>& reason) {
  json::Ordered error;
  error["code"] = code;
  error["message"] = message;
  // The member is written even without a reason, as null.
  error["reason"] = reason ? json::Ordered(*reason) : json::Ordered();
  return json::dump(error);
}

// The value is pasted in unchecked, so it must already be valid JSON; plain text has to go through
// json::dump first, as err_text_reply does.
std::string ok_reply(std::string_view value_json) {
  std::string out = "{\"ok\":";
  out += value_json;
  out += '}';
  return out;
}

std::string err_reply(std::string_view value_json) {
  std::string out = "{\"err\":";
  out += value_json;
  out += '}';
  return out;
}

std::string err_text_reply(std::string_view text) { return err_reply(json::dump(json::Value(text))); }

}  // namespace orvane::desktop
