#pragma once
// One grabber job's crawl: breadth first from the start page within the page budget, the depth,
// robots.txt and the private-address guard; then the found files are cleaned (private hosts,
// sizes from HEAD answers, size bounds, repeats) and the job is marked done.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/url.hpp"
#include "core/grabber/host.hpp"
#include "core/grabber/jobs.hpp"
#include "core/grabber/links.hpp"
#include "proto/grabber_records.hpp"

namespace orvane::core::grabber {

inline constexpr std::size_t kPageLimit = 5 * 1024 * 1024;
inline constexpr std::uint32_t kMaxPages = 10000;
inline constexpr std::size_t kHeadsInFlight = 8;

struct CrawlInputs {
  std::shared_ptr<GrabberHost> host;
  std::shared_ptr<GrabJob> job;
  proto::GrabberConfig config;
  base::Url start;
  std::set<std::string> wanted;
  Filter include;
  Filter exclude;
  // The guard applies unless the start host itself is local.
  bool start_is_local = false;
  // Tests only (`allow_loopback_seed_for_tests`): the start's origin, let through the guard.
  std::optional<std::string> exempt_origin;
};

boost::asio::awaitable<void> crawl_site(CrawlInputs in);

}  // namespace orvane::core::grabber
