#pragma once
// The engine as the grabber sees it: the shared HTTP client, events, the database, the clock and
// the pools a crawl runs on.

#include <functional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/blocking.hpp"
#include "async/timers.hpp"
#include "core/db/database.hpp"
#include "core/net/http_client.hpp"
#include "proto/events.hpp"

namespace orvane::core::grabber {

class GrabberHost {
 public:
  virtual ~GrabberHost() = default;
  // The engine's client at this moment; a client rebuilt after a settings change comes next time.
  virtual net::SharedHttpClient http_client() = 0;
  virtual void emit(proto::Event event) = 0;
  // Runs `f` with the database under its lock: one statement or a short sequence.
  virtual void with_database(const std::function<void(Database&)>& f) = 0;
  virtual BlockingPool& blocking() = 0;
  virtual Timers& timers() = 0;
  virtual boost::asio::any_io_executor executor() = 0;
  // Starts a task nobody awaits.
  virtual void spawn_task(boost::asio::awaitable<void> task, std::string_view name) = 0;
};

}  // namespace orvane::core::grabber
