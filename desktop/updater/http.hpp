#pragma once
// The updater's two requests: HTTPS only, the peer and its host name verified, time-outs for a
// server that never answers or stops sending, and a cap on what it may send.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::desktop::updater {

struct HttpOptions {
  std::optional<std::string> ca_file;  // the test builds' own authority; the system's otherwise
  std::string user_agent;
  long connect_timeout_s = 30;
  // Below one byte a second for this long: the server stalled.
  long low_speed_time_s = 60;
  // Set: the transfer stops (the program is ending).
  const std::atomic<bool>* cancel = nullptr;
};

// "404 Not Found", or the code and "<unknown status code>" for one without a reason phrase.
std::string status_text(long code);

struct Fetched {
  long status = 0;
  std::uint64_t size = 0;  // body bytes handed to the sink (none for a status outside 2xx)
};

// The text of a body over `max_bytes`.
std::string too_large_text(std::uint64_t max_bytes);

// One GET of `url` with Accept `accept`. The body of a 2xx answer goes to `sink` in pieces (false
// from it stops the transfer with the sink's reason in `*sink_failure`); other answers' bodies are
// dropped. Fails with the client's error text for transport errors, or too_large_text.
std::expected<Fetched, std::string> fetch(const std::string& url, std::string_view accept, const HttpOptions& options,
                                          std::uint64_t max_bytes,
                                          const std::function<bool(std::span<const std::uint8_t>)>& sink);

}  // namespace orvane::desktop::updater
