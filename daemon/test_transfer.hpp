#pragma once
// A stand-in transfer for end-to-end tests of the engine's own behaviour (states, shutdown,
// resume), chosen only by ORVANE_TEST_TRANSFER="<size>:<bytes per second>". It writes a file of
// that size at that pace, resumes from what an earlier run wrote, passes its bytes through the
// job's limiters and stops when cancelled. No network is touched.
//
// These switches are read only by an engine built with ORVANE_TEST_SEAMS (the tests' build); in
// any other each reads as unset.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/transfer/job.hpp"

namespace orvane::daemon {

inline constexpr const char* kTestTransferVariable = "ORVANE_TEST_TRANSFER";

// None when the variable is unset or malformed. It paces itself on `timers`, the engine's clock.
std::shared_ptr<core::TransferRunner> test_transfer_from_environment(std::shared_ptr<core::Timers> timers);

// End-to-end tests of end-of-queue actions wait ORVANE_TEST_ACTION_DELAY="<milliseconds>" instead
// of the minute a user gets to cancel.
inline constexpr const char* kTestActionDelayVariable = "ORVANE_TEST_ACTION_DELAY";
std::optional<std::chrono::milliseconds> test_action_delay_from_environment();

// End-to-end tests of retries run the engine's steady clock ORVANE_TEST_TIME_SCALE="<factor>" times
// faster, so back-offs of a minute take a second.
inline constexpr const char* kTestTimeScaleVariable = "ORVANE_TEST_TIME_SCALE";
std::optional<std::uint32_t> test_time_scale_from_environment();

// End-to-end tests of torrents set ORVANE_TEST_TORRENT_LOCAL=1: the BitTorrent session maps no
// ports and knows no DHT bootstrap nodes, so it talks to nothing beyond 127.0.0.1.
inline constexpr const char* kTestTorrentLocalVariable = "ORVANE_TEST_TORRENT_LOCAL";
bool test_torrent_local_from_environment();

// End-to-end tests of plugins set ORVANE_TEST_PLUGIN_LOCAL=1: a plugin's hosts may name 127.0.0.1,
// where the tests' servers are.
inline constexpr const char* kTestPluginLocalVariable = "ORVANE_TEST_PLUGIN_LOCAL";
bool test_plugin_local_from_environment();
// End-to-end tests of the grabber's private-address guard set ORVANE_TEST_GRABBER_SEED=1: a crawl
// started on a loopback address keeps the guard on and lets only that start's own origin through.
inline constexpr const char* kTestGrabberSeedVariable = "ORVANE_TEST_GRABBER_SEED";
bool test_grabber_seed_from_environment();

// End-to-end tests of the address guards set ORVANE_TEST_DOH_URL to a DNS-over-HTTPS resolver of
// their own: with `net.doh` on, names are resolved there (its certificate unchecked), so a test
// can make a name point at a loopback address.
inline constexpr const char* kTestDohVariable = "ORVANE_TEST_DOH_URL";
std::optional<std::string> test_doh_url_from_environment();

}  // namespace orvane::daemon
