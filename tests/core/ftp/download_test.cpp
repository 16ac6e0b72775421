// FTP downloads through the segmented engine: ranges, resumption after a cut, naming.

#include <gtest/gtest.h>

#include <regex>

#include "tests/core/ftp/ftp_fixture.hpp"
#include "tests/support/ftp_servers.hpp"

namespace orvane::test {
namespace {

std::vector<std::uint64_t> rest_offsets(const std::vector<std::string>& lines) {
  std::vector<std::uint64_t> offsets;
  for (const auto& line : lines) {
    if (line.starts_with("REST ")) offsets.push_back(std::stoull(line.substr(5)));
  }
  std::sort(offsets.begin(), offsets.end());
  return offsets;
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(FtpDownload, FourConnectionsOpenOneSessionPerRange) {
  const std::string content = unique_bytes(10 * 1024 * 1024);
  ScriptedFtp server;
  server.put("big.bin", content);
  FtpRun run(server.url("/big.bin"));
  run.job.connections = 4;
  auto result = run.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(read_file(run.downloaded("big.bin")), content);
  const auto lines = server.commands();
  // One probe session with SIZE and QUIT; every range its own session, the first without REST.
  EXPECT_EQ(count_prefix(lines, "SIZE"), 1u);
  EXPECT_EQ(count_prefix(lines, "QUIT"), 1u);
  const std::size_t ranges = count_prefix(lines, "RETR");
  EXPECT_GE(ranges, 4u);
  EXPECT_EQ(count_prefix(lines, "USER"), ranges + 1);
  const auto offsets = rest_offsets(lines);
  EXPECT_EQ(offsets.size(), ranges - 1);
  for (auto offset : offsets) {
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset, content.size());
  }
}

TEST(FtpDownload, ACutDataConnectionResumesAtTheOffsetReached) {
  const std::string content = unique_bytes(3 * 1024 * 1024);
  ScriptedFtp server({"--cut-after", "1000000"});
  server.put("f.bin", content);
  FtpRun run(server.url("/f.bin"));
  run.job.max_retries = 3;
  auto result = run.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(read_file(run.downloaded("f.bin")), content);
  const auto offsets = rest_offsets(server.commands());
  ASSERT_EQ(offsets.size(), 1u);
  // The second session starts where the first stopped (less the overlap the engine compares).
  EXPECT_GE(offsets[0], 1000000u - 1024u);
  EXPECT_LE(offsets[0], 1000000u);
}

TEST(FtpDownload, NamesTheFile) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/dir/data.bin", "", "data.bin"},
      {"/dir/data.bin", "my:name.bin", "my_name.bin"},
      {"/My%20File.bin", "", "My File.bin"},
  };
  for (const auto& [path, name, expected] : cases) {
    SCOPED_TRACE(path + " " + name);
    ScriptedFtp server;
    server.put("dir/data.bin", "0123456789");
    server.put("My File.bin", "abc");
    FtpRun run(server.url(path));
    run.job.filename = name;
    auto result = run.run();
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(std::holds_alternative<core::Completed>(*result));
    EXPECT_EQ(std::get<core::Completed>(*result).path.filename(), expected);
  }
}

}  // namespace
}  // namespace orvane::test
