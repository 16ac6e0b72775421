/*
 * Sends a path to the Trash under the GLib lane's lock and turns GIO's error into an owned string.
 */
#include "platform/trash.hpp"

#include <gio/gio.h>

#include "platform/glib_lane.hpp"

namespace orvane::platform {

std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
  std::lock_guard lane(glib_lane());
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  // `text` copies the message, which dies with `error` in g_error_free.
  std::string text = error != nullptr ? error->message : "could not move to the Trash";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(text));
}

}  // namespace orvane::platform
