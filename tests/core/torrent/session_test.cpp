// The session as the settings make it: the DHT state kept across sessions only while the DHT is
// on, a running session following the upload limit, and the version it tells its peers.

#include <utility>  // before the engine's headers

#include <gtest/gtest.h>
#include <libtorrent/settings_pack.hpp>

#include "core/torrent/engine.hpp"
#include "core/version/version.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core::torrent {
namespace {

namespace lt = libtorrent;

SettingLookup with(std::map<std::string, json::Value> values) {
  return [values = std::move(values)](std::string_view key) {
    auto it = values.find(std::string(key));
    return it == values.end() ? json::Value(nullptr) : it->second;
  };
}

class TorrentSession : public ::testing::Test {
 protected:
  std::shared_ptr<Engine> engine(std::map<std::string, json::Value> settings) {
    auto e = std::make_shared<Engine>(io_.get_executor(), std::make_shared<SteadyTimers>(), pool_, dir_.path(),
                                      TorrentServiceOptions{true});
    settings.emplace("torrent.lsd", false);
    e->apply_settings(with(std::move(settings)));
    return e;
  }

  boost::asio::io_context io_;
  BlockingPool pool_{1};  // after the io_context: destroyed before it
  test::TempDir dir_;
};

TEST_F(TorrentSession, TheDhtStateIsKeptOnlyWhileTheDhtIsOn) {
  const auto state = dir_.path() / "torrents" / "dht.json";
  {
    auto off = engine({{"torrent.dht", false}});
    ASSERT_TRUE(off->session());
  }
  EXPECT_FALSE(std::filesystem::exists(state));
  {
    auto on = engine({{"torrent.dht", true}});
    ASSERT_TRUE(on->session());
  }
  ASSERT_TRUE(std::filesystem::exists(state));
  EXPECT_GT(std::filesystem::file_size(state), 0u);
  // The saved state is read back by the next session, which saves it again.
  {
    auto again = engine({{"torrent.dht", true}});
    ASSERT_TRUE(again->session());
  }
  EXPECT_TRUE(std::filesystem::exists(state));
}

TEST_F(TorrentSession, PeersAreToldThisBuildsVersion) {
  auto s = engine({{"torrent.dht", false}})->session();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->raw().get_settings().get_str(lt::settings_pack::user_agent), "ORVANE " + std::string(kVersion));
}

TEST_F(TorrentSession, ARunningSessionFollowsTheUploadLimit) {
  auto e = engine({{"torrent.dht", false}, {"torrent.upload_limit", 1000}});
  auto s = e->session();
  ASSERT_TRUE(s);
  const auto limit = [&] { return (*s)->raw().get_settings().get_int(lt::settings_pack::upload_rate_limit); };
  EXPECT_EQ(limit(), 1000);
  const std::pair<json::Value, int> cases[] = {{0, 0}, {5000, 5000}, {1ULL << 40, 2147483647}, {-3, 0}};
  for (const auto& [value, want] : cases) {
    e->apply_settings(with({{"torrent.dht", false}, {"torrent.upload_limit", value}}));
    EXPECT_EQ(limit(), want) << value.dump();
  }
}

TEST(Seeding, TheRatioSaturatesInsteadOfWrapping) {
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
      {50, 100, 50}, {100, 100, 100}, {500, 0, 50000}, {UINT64_MAX / 10, 1, UINT64_MAX}, {UINT64_MAX, 100, UINT64_MAX / 100},
  };
  for (const auto& [uploaded, total, want] : cases) EXPECT_EQ(seeding_percent(uploaded, total), want) << uploaded << "/" << total;
}

}  // namespace
}  // namespace orvane::core::torrent
