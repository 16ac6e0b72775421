// Plain program for bench/update_throughput.py: one install_update of the updater against a feed,
// its hand-over a launcher that only says it started. Prints the resident set before the check and
// the peak after, in KiB, as JSON.
//
// usage: update_get FEED_TEMPLATE CA_FILE PUBKEY_BASE64 TEMP_DIR

#include <cstdio>
#include <fstream>
#include <string>

#include "desktop/updater/updater.hpp"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

class Started : public orvane::desktop::updater::Launcher {
 public:
  std::expected<void, std::string> launch(const orvane::desktop::updater::LaunchRequest&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: update_get FEED_TEMPLATE CA_FILE PUBKEY_BASE64 TEMP_DIR\n");
    return 2;
  }
  using namespace orvane::desktop::updater;
  Config config;
  config.feed_template = argv[1];
  config.public_key = argv[3];
  config.current_version = "1.0.8";
  config.platform.kind = "tar";
  config.http.ca_file = std::string(argv[2]);
  config.http.user_agent = "orvane-desktop/bench";
  config.temp_root = argv[4];
  const long before = status_kib("VmRSS:");
  Started launcher;
  auto done = install_update(config, "stable", launcher);
  const long peak = status_kib("VmHWM:");
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  std::printf("{\"rss_before_kib\":%ld,\"peak_kib\":%ld}\n", before, peak);
  return 0;
}
