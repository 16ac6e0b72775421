/*
 * Sorts the arguments into Flags in one pass from index 1, since index 0 is the program; an empty
 * list gives the defaults.
 */
#include <fmt/format.h>

#include "desktop/core/desktop.hpp"

namespace orvane::desktop {

std::expected<Flags, std::string> parse_flags(std::span<const std::string_view> args, bool automation_built) {
  Flags flags;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--autostart") {
      flags.start_hidden = true;
      flags.autostarted = true;
    } else if (arg == "--background") {
      flags.start_hidden = true;
    } else if (arg == "--version") {
      flags.version = true;
    } else if (arg == "--automation") {
      if (!automation_built) return std::unexpected(fmt::format("unknown option {}", arg));
      flags.automation = true;
    } else {
      // A misspelt option lands here too, so telling links from other text is left to
      // Facilities::parse_deep_link.
      flags.links.emplace_back(arg);
    }
  }
  return flags;
}

}  // namespace orvane::desktop
