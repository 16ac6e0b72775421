// The torrent configuration read from settings of any type, the names a torrent download gets from
// its address, and the side files named after the address.

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/names/torrent_name.hpp"
#include "core/torrent/config.hpp"
#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core::torrent {
namespace {

// The returned function owns the map. A key that is not in it reads as JSON null, so an unset
// setting and a null one look alike to the reader.
SettingLookup settings(std::map<std::string, json::Value> values) {
  return [values = std::move(values)](std::string_view key) {
    auto it = values.find(std::string(key));
    return it == values.end() ? json::Value(nullptr) : it->second;
  };
}

TEST(TorrentConfig, SettingsOfTheWrongTypeFallBack) {
  struct Case {
    std::string_view what;
    std::map<std::string, json::Value> values;
    TorrentConfig want;
  };
  const auto config = [](std::uint16_t port, bool dht, bool lsd, std::uint64_t up, std::uint64_t ratio, std::uint64_t minutes) {
    return TorrentConfig{"/data/torrents", port, dht, lsd, up, ratio, minutes};
  };
  // Each setting falls back by itself, to port 0, both switches on and no limits. The port is the
  // one value that is capped: 70000 becomes 65535, while -1, 6881.5 and the text "6881" give 0.
  // The text "false" is not a boolean and so leaves DHT on.
  const Case cases[] = {
      {"nothing stored", {}, config(0, true, true, 0, 0, 0)},
      {"every value", {{"torrent.port", 6881}, {"torrent.dht", false}, {"torrent.lsd", false},
                       {"torrent.upload_limit", 5000}, {"torrent.seed_ratio_pct", 150}, {"torrent.seed_minutes", 30}},
       config(6881, false, false, 5000, 150, 30)},
      {"a port beyond the range is capped", {{"torrent.port", 70000}}, config(65535, true, true, 0, 0, 0)},
      {"a negative port", {{"torrent.port", -1}}, config(0, true, true, 0, 0, 0)},
      {"a fractional port", {{"torrent.port", 6881.5}}, config(0, true, true, 0, 0, 0)},
      {"a port as text", {{"torrent.port", "6881"}}, config(0, true, true, 0, 0, 0)},
      {"the text false leaves DHT on", {{"torrent.dht", "false"}}, config(0, true, true, 0, 0, 0)},
      {"a negative upload limit is none", {{"torrent.upload_limit", -5}}, config(0, true, true, 0, 0, 0)},
      {"a fractional upload limit is none", {{"torrent.upload_limit", 1.5}}, config(0, true, true, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    // The folder is derived from the base path given here: "/data" becomes "/data/torrents".
    EXPECT_EQ(read_torrent_config(settings(c.values), "/data"), c.want);
  }
}

TEST(TorrentConfig, TheStoreGivesItsDefaultUntilSomethingIsStored) {
  ConfigStore store("/data/torrents");
  EXPECT_EQ(store.get(), (TorrentConfig{"/data/torrents", 0, true, true, 0, 0, 0}));
  const TorrentConfig stored{"/x", 1, false, false, 2, 3, 4};
  // The whole configuration is replaced, its folder included.
  store.set(stored);
  EXPECT_EQ(store.get(), stored);
}

// Zero passes through unchanged. Larger rates stop at 2147483647, the top of a signed 32-bit
// integer; a plain conversion would turn 4294967295 into -1.
TEST(TorrentConfig, RatesAreCappedAtWhatTheEngineHolds) {
  EXPECT_EQ(engine_rate(0), 0);
  EXPECT_EQ(engine_rate(200000), 200000);
  EXPECT_EQ(engine_rate(4294967295ULL), 2147483647);
  EXPECT_EQ(engine_rate(UINT64_MAX), 2147483647);
}

TEST(TorrentSideFiles, EveryByteOfTheAddressCounts) {
  const std::filesystem::path folder = "/t";
  // SHA-1 of the empty text, a known value.
  EXPECT_EQ(torrent_side_path(folder, "", "out"), "/t/da39a3ee5e6b4b0d3255bfef95601890afd80709.out");
  // These differ only in letter case, a trailing slash or the order of parameters. Each must get
  // its own file name, so the address is hashed without being normalised.
  const std::string_view addresses[] = {"https://a/x.torrent", "https://A/x.torrent", "https://a/x.torrent/",
                                        "magnet:?xt=1&dn=2", "magnet:?dn=2&xt=1"};
  std::set<std::filesystem::path> seen;
  for (const auto a : addresses) EXPECT_TRUE(seen.insert(torrent_side_path(folder, a, "torrent")).second) << a;
}

TEST(TorrentSideFiles, TheOutputRecordIsReadWholeAndOnlyAsUtf8) {
  test::TempDir dir;
  const auto record = [&](std::string_view url, std::string_view text) {
    std::ofstream(torrent_side_path(dir.path(), url, "out"), std::ios::binary) << text;
  };
  record("a", "/dl/name\n");
  // The byte 0xff cannot occur in UTF-8. Such a record gives the same empty result as "c", which
  // has no file, while the newline in the first record is kept and not trimmed.
  record("b", "/dl/\xff");
  EXPECT_EQ(read_torrent_output(dir.path(), "a"), "/dl/name\n");
  EXPECT_EQ(read_torrent_output(dir.path(), "b"), std::nullopt);
  EXPECT_EQ(read_torrent_output(dir.path(), "c"), std::nullopt);
}

TEST(TorrentSideFiles, AWrittenSideFileReplacesTheOldOneWhole) {
  test::TempDir dir;
  const auto path = dir.path() / "x.out";
  ASSERT_TRUE(write_side_file(path, "first, longer text"));
  // Shorter than the first text, so writing over the old bytes without cutting the file would
  // leave a tail behind.
  ASSERT_TRUE(write_side_file(path, "second"));
  EXPECT_EQ(platform::read_file(path), "second");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 1)
      << "nothing is left beside the file";
}

TEST(TorrentNames, AnAddressGivesItsDisplayName) {
  // A magnet link is named by its first dn alone, so an empty one is not replaced by the second,
  // and its path is ignored. Other addresses use the last path segment without a lower-case
  // .torrent ending; .TORRENT stays. Plus signs and percent escapes are decoded first, and a slash
  // that appears then becomes an underscore, so a%2fb cannot turn into a folder and a file.
  // Whatever ends up empty or blank is called torrent.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"magnet:?xt=urn:btih:00&dn=My+Show%20S01", "My Show S01"},
      {"magnet:?xt=urn:btih:00", "torrent"},
      {"magnet:?dn=&dn=second", "torrent"},
      {"magnet:?dn=a%2fb", "a_b"},
      {"https://h/files/file.torrent", "file"},
      {"https://h/files/file.TORRENT", "file.TORRENT"},
      {"https://h/files/.torrent", "torrent"},
      {"https://h/", "torrent"},
      {"MAGNET:?dn=caps", "torrent"},
      {"magnet:/path/name?dn", "torrent"},
      {"https://h/%20%20", "torrent"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(torrent_display_name(url), name) << url;
}

}  // namespace
}  // namespace orvane::core::torrent
