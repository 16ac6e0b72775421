#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "async/blocking.hpp"
#include "async/timers.hpp"
#include "base/json/read.hpp"
#include "core/kinds/kinds.hpp"
#include "core/transfer/segmented.hpp"
#include "proto/enum_count.hpp"

namespace orvane::core {
namespace {

using proto::DownloadKind;

TEST(DownloadKind, FromUrl) {
  struct Case {
    const char* url;
    std::optional<DownloadKind> kind;
  };
  const std::vector<Case> cases = {
      {"MAGNET:?xt=urn:btih:abc", DownloadKind::Torrent},
      {"magnet:?xt=urn:btih:abc", DownloadKind::Torrent},
      {" magnet:?xt=urn:btih:abc", std::nullopt},
      {"https://a.test/live/INDEX.M3U8?token=1", DownloadKind::Hls},
      {"https://a.test/v/manifest.mpd#t=10", DownloadKind::Dash},
      {"https://a.test/f.torrent.zip", DownloadKind::Http},
      {"https://a.test/list.m3u8/", DownloadKind::Http},
      {"https://a.test/f.torrent", DownloadKind::Torrent},
      {"https://files.torrent", DownloadKind::Torrent},
      {"HTTP://a.test/x", DownloadKind::Http},
      {"ftps://a.test/x", DownloadKind::Ftp},
      {"ftp://a.test/x", DownloadKind::Ftp},
      {"sftp://a.test/x", DownloadKind::Sftp},
      {"file:///home/u/a.torrent", DownloadKind::Torrent},
      {"file:///home/u/a.iso", std::nullopt},
      {"ws://a.test/x", std::nullopt},
      {"a.test/x.iso", std::nullopt},
      {"://a.test/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(download_kind_from_url(c.url), c.kind) << c.url;
}

TEST(TransferKinds, EveryKindHasOneRow) {
  std::set<DownloadKind> kinds;
  for (const auto& row : transfer_kind_rows()) EXPECT_TRUE(kinds.insert(row.kind).second) << json::enum_text(row.kind);
  EXPECT_EQ(kinds.size(), proto::enum_count<DownloadKind>());
}

TEST(TransferKinds, EachBuiltWhenItsServicesAreThere) {
  BlockingPool pool(1);
  KindServices services{std::make_shared<SteadyTimers>(), &pool, &transfer::run_segmented_transfer, "/nonexistent", {}};
  const auto kinds = make_transfer_kinds(services);
  for (const auto& row : transfer_kind_rows()) {
    // No torrent service, no torrent transfer: the run step then says the kind is not available.
    EXPECT_EQ(kinds.contains(row.kind), row.kind != DownloadKind::Torrent) << json::enum_text(row.kind);
  }
}

}  // namespace
}  // namespace orvane::core
