// The media state file: what its reader accepts and refuses, the parts it drops, and the file its
// writer leaves.

#include <gtest/gtest.h>

#include <fstream>

#include "core/media/state.hpp"
#include "tests/core/media/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

TEST(MediaStateText, ReaderAcceptsBothFormsAndRefusesTheRestWhole) {
  struct Case {
    const char* text;
    MediaState expected;
  };
  const MediaState a{"137+140", {"/d/v.f137.mp4"}};
  const std::vector<Case> cases = {
      {R"({"format":"137+140","parts":["/d/v.f137.mp4"]})", a},
      {R"( {"parts":["/d/v.f137.mp4"],"format":"137+140"} )", a},
      {R"({"note":12,"format":"137+140","extra":{"x":[1]},"parts":["/d/v.f137.mp4"]})", a},
      {R"(["137+140",["/d/v.f137.mp4"]])", a},
      {"\t\r\n{\"format\":\"\",\"parts\":[]}\n", {}},
      // Refused whole: the recorded format is not forced either.
      {R"({"format":"137+140"})", {}},
      {R"({"parts":["/d/v.f137.mp4"]})", {}},
      {R"({"format":137,"parts":[]})", {}},
      {R"({"format":"137","parts":[1]})", {}},
      {R"({"format":"137","parts":"/d/v"})", {}},
      {R"({"format":"137","format":"140","parts":[]})", {}},
      {R"(["137+140"])", {}},
      {R"(["137+140",[],3])", {}},
      {R"({"format":"137","parts":[]}{"format":"140","parts":[]})", {}},
      {R"({"format":"137","parts":[]} x)", {}},
      {"", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_media_state(c.text), c.expected);
  }
}

TEST(MediaStateFile, WrittenCompactFormatFirstAndReadBackWithoutVanishedParts) {
  test::TempDir dir;
  const auto video = dir.path() / "v.mp4.f137.mp4";
  const auto folder = dir.path() / "v.mp4.f140.m4a";
  std::ofstream(video) << "video";
  fs::create_directory(folder);
  const auto state_file = dir.path() / "v.mp4.orvanemedia";
  // Read with its members in the other order, rewritten with "format" first and nothing else.
  std::ofstream(state_file) << R"({"parts":[")" << video.string() << R"(",")" << folder.string() << R"(","/gone/x.f1.mp4"],"format":"137+140","note":1})";
  const auto read = read_media_state(state_file);
  EXPECT_EQ(read, (MediaState{"137+140", {video.string()}}));

  ASSERT_TRUE(write_media_state(state_file, read));
  EXPECT_EQ(test::read_file(state_file), R"({"format":"137+140","parts":[")" + video.string() + R"("]})");
  EXPECT_FALSE(fs::exists(dir.path() / "v.mp4.orvanemedia.tmp"));
  EXPECT_EQ(read_media_state(dir.path() / "missing.orvanemedia"), MediaState{});
}

TEST(MediaStateFile, APathJsonCannotCarryIsRefusedNotMangled) {
  test::TempDir dir;
  const auto state_file = dir.path() / "v.orvanemedia";
  const auto written = write_media_state(state_file, {"1", {"/d/\xff.mp4"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), proto::ErrorKind::Io);
  EXPECT_FALSE(fs::exists(state_file));
}

}  // namespace
}  // namespace orvane::core
