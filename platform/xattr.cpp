/*
 * Stores a download's origin and referrer as extended attributes; flags of 0 replace a value
 * already there.
 */
#include "platform/xattr.hpp"

#include <sys/xattr.h>

namespace orvane::platform {
namespace {

bool set_attribute(const std::filesystem::path& file, const char* name, std::string_view value) {
  return ::setxattr(file.c_str(), name, value.data(), value.size(), 0) == 0;
}

}  // namespace

bool set_origin_attributes(const std::filesystem::path& file, std::string_view origin, std::string_view referrer) {
  bool ok = set_attribute(file, "user.xdg.origin.url", origin);
  // The call stands before `&& ok`, so a failed origin does not skip it.
  if (!referrer.empty()) ok = set_attribute(file, "user.xdg.referrer.url", referrer) && ok;
  return ok;
}

}  // namespace orvane::platform
