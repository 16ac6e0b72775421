#pragma once
// One desktop program per user: a lock file and a Unix socket in the private runtime folder. A
// second start hands its arguments and working folder over the socket and ends.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_socket.hpp"

namespace orvane::desktop {

struct SecondStart {
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const SecondStart&) const = default;
};

std::string encode_second_start(const SecondStart& start);
std::optional<SecondStart> decode_second_start(std::string_view text);

// <runtime folder>/<identifier>.desktop.
std::expected<std::filesystem::path, std::string> instance_socket();

// The running instance's side: the lock and the listening socket.
class InstanceServer {
 public:
  // Serves second starts on a thread of its own; `on_start` runs there, once per start.
  InstanceServer(platform::InstanceLock lock, int listener, std::function<void(SecondStart)> on_start);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// This start's role: the first instance (a listening socket held under the lock, not yet served)
// or, after `start` went to the running one, none. Fails when neither works out.
struct Claimed {
  platform::InstanceLock lock;
  int listener;
};
std::expected<std::optional<Claimed>, std::string> claim_instance(const std::filesystem::path& socket,
                                                                  const SecondStart& start);

}  // namespace orvane::desktop
