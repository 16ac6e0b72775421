#pragma once
// The manager as the site grabber sees it.

#include <memory>

#include "core/grabber/host.hpp"

namespace orvane::core {

class Manager;

// Keeps the manager alive for as long as a crawl holds it.
std::shared_ptr<grabber::GrabberHost> grabber_host(std::shared_ptr<Manager> manager);

}  // namespace orvane::core
