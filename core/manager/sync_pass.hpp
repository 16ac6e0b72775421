#pragma once
// The sync pass of the manager (core/sync decides what changed).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvane::core {

class Manager;

// One pass: the given downloads (when `ids` is given, due or not) or every due one, one after the
// other. Start it as a task of its own; nobody awaits it.
boost::asio::awaitable<void> run_sync_check(std::shared_ptr<Manager> manager, std::optional<std::vector<std::string>> ids);

}  // namespace orvane::core
