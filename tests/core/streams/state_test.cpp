// The stream resume state: what the reader accepts and refuses, how a loaded state is matched to a
// rebuilt plan, the progress figures, and a save that cannot reach its folder.

#include <gtest/gtest.h>

#include "core/streams/state.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using core::streams::StreamState;
using core::streams::StreamTrack;
using core::streams::TrackState;

TEST(StreamStateTest, ReaderTable) {
  struct Case {
    std::string text;
    std::optional<StreamState> state;
  };
  const StreamState one{{412, 37, 905}};
  const std::vector<Case> cases = {
      {R"([{"segs":412,"done":37,"bytes":905},{"segs":412,"done":37,"bytes":88}])", StreamState{{412, 37, 905}, {412, 37, 88}}},
      {"[]", StreamState{}},
      {" \t\r\n[ ]\n", StreamState{}},
      {R"([{"bytes":905,"done":37,"segs":412}])", one},
      {R"([{"segs":412,"x":{"a":[1,2.5e3,"s\"]"],"b":null},"done":37,"y":-1.5,"bytes":905,"z":true}])", one},
      {"[[412,37,905]]", one},
      {" [ [ 412 , 37 , 905 ] ] ", one},
      {R"([{"s\u0065gs":412,"done":37,"bytes":905}])", one},
      {R"([{"segs":18446744073709551615,"done":0,"bytes":0}])", StreamState{{UINT64_MAX, 0, 0}}},
      // refused
      {R"([{"segs":412,"segs":412,"done":37,"bytes":905}])", std::nullopt},
      {R"([{"segs":412,"done":-37,"bytes":905}])", std::nullopt},
      {R"([{"segs":412,"done":37.0,"bytes":905}])", std::nullopt},
      {R"([{"segs":412,"done":3e1,"bytes":905}])", std::nullopt},
      {R"([{"segs":18446744073709551616,"done":0,"bytes":0}])", std::nullopt},
      {R"([{"segs":"412","done":37,"bytes":905}])", std::nullopt},
      {R"([{"segs":412,"done":37}])", std::nullopt},
      {R"([{"segs":412,"done":37,"bytes":905,}])", std::nullopt},
      {R"([{"segs":412,"done":37,"bytes":905},])", std::nullopt},
      {R"([{"segs":412,"done":37,"bytes":905}] x)", std::nullopt},
      {R"([{"segs":412,"done":37,"bytes":905}][])", std::nullopt},
      {R"({"segs":412,"done":37,"bytes":905})", std::nullopt},
      {"[[412,37]]", std::nullopt},
      {"[[412,37,905,1]]", std::nullopt},
      {"[[0412,37,905]]", std::nullopt},
      {"[{}]", std::nullopt},
      {"", std::nullopt},
      {"[", std::nullopt},
      {R"([{"segs":412,"done":37,"bytes":905,"x":"unterminated}])", std::nullopt},
      {R"([{"segs":1,"done":1,"bytes":1,"x":)" + std::string(100, '[') + std::string(100, ']') + "}]", std::nullopt},
  };
  // Comparing the optionals whole keeps two outcomes apart: "[]" is a valid state without tracks,
  // while an empty text is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(core::streams::parse_stream_state(c.text), c.state) << c.text;
  }
}

// Records are written in the object form only, without spaces and with the keys in a fixed order;
// the array form is something the reader accepts but the writer does not produce.
TEST(StreamStateTest, WrittenTextReadsBack) {
  const StreamState state{{412, 37, 905}, {412, 37, 88}};
  const auto text = core::streams::stream_state_text(state);
  EXPECT_EQ(text, R"([{"segs":412,"done":37,"bytes":905},{"segs":412,"done":37,"bytes":88}])");
  EXPECT_EQ(core::streams::parse_stream_state(text), state);
  EXPECT_EQ(core::streams::stream_state_text({}), "[]");
}

// Each segment gets its own address and no range or key, as the match cases vary only the number
// of segments.
StreamTrack track_of(std::size_t segments) {
  StreamTrack t;
  for (std::size_t i = 0; i < segments; ++i) t.segments.push_back({"http://127.0.0.1/s" + std::to_string(i), {}, {}});
  return t;
}

TEST(StreamStateTest, MatchTable) {
  struct Case {
    std::string name;
    std::optional<StreamState> loaded;
    std::vector<std::size_t> plan;  // segments per track
    bool kept;
  };
  // A state is kept only if it has one record per track, in plan order, with equal segment counts
  // and done no greater than segs. One bad record drops the whole state: in the fifth case the
  // first track fits, but 5 against 4 in the second refuses both.
  const std::vector<Case> cases = {
      {"same counts", StreamState{{4, 2, 10}, {3, 0, 0}}, {4, 3}, true},
      {"done equal to segs", StreamState{{4, 4, 10}}, {4}, true},
      {"two records for one track", StreamState{{4, 2, 10}, {4, 0, 0}}, {4}, false},
      {"one record for two tracks", StreamState{{4, 2, 10}}, {4, 4}, false},
      {"the second track's count differs", StreamState{{4, 2, 10}, {5, 0, 0}}, {4, 4}, false},
      {"done past segs", StreamState{{4, 5, 10}}, {4}, false},
      {"nothing loaded", std::nullopt, {4}, false},
  };
  for (const auto& c : cases) {
    std::vector<StreamTrack> tracks;
    for (auto n : c.plan) tracks.push_back(track_of(n));
    const auto matched = core::streams::match_stream_state(c.loaded, tracks);
    EXPECT_EQ(matched.has_value(), c.kept) << c.name;
    // A kept state comes back as it was loaded, without any adjustment to the plan.
    if (matched) {
      EXPECT_EQ(*matched, *c.loaded) << c.name;
    }
  }
}

TEST(StreamStateTest, FiguresTable) {
  struct Case {
    StreamState state;
    core::streams::StreamFigures figures;
  };
  // The size is an estimate: the average bytes per finished segment, over all tracks together,
  // times the number of all segments. The division comes first and drops the remainder, so 101 / 2
  // * 8 is 400 and not 404, and three finished segments of 10 bytes give 9, less than what was
  // downloaded. With nothing done the size is 0, which also avoids a division by zero.
  const std::vector<Case> cases = {
      {{{4, 2, 101}, {4, 0, 0}}, {101, 400}},  // 8 segments of 101 / 2 = 50 bytes
      {{{4, 0, 0}, {4, 0, 0}}, {0, 0}},
      {{}, {0, 0}},
      {{{3, 3, 10}}, {10, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::streams::stream_figures(c.state), c.figures) << core::streams::stream_state_text(c.state);
  }
  // The old downloaded figure is replaced, not added to, and the connection count belongs to
  // others and must survive the report.
  core::TaskProgress progress;
  progress.downloaded = 7777;
  progress.connections = 3;
  core::streams::report_stream_progress(progress, {{4, 2, 101}, {4, 0, 0}});
  EXPECT_EQ(progress.downloaded.load(), 101u);
  EXPECT_EQ(progress.size.load(), 400u);
  EXPECT_EQ(progress.connections.load(), 3u);
}

TEST(StreamStateTest, SaveReplacesAndLoadsBack) {
  TempDir dir;
  const auto path = dir.path() / "clip.mp4.orvanestate";
  ASSERT_TRUE(core::streams::save_stream_state(path, {{4, 1, 9}}));
  ASSERT_TRUE(core::streams::save_stream_state(path, {{4, 2, 20}}));
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(core::streams::load_stream_state(path), (StreamState{{4, 2, 20}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1) << "nothing is left beside the state";
  // An absent file gives the same empty result as a text the reader refuses.
  EXPECT_EQ(core::streams::load_stream_state(dir.path() / "absent"), std::nullopt);
}

TEST(StreamStateTest, SaveIntoARemovedFolderIsAnIoError) {
  TempDir dir;
  // This subfolder is not created, so the save has nowhere to write. It must report that as an
  // error and not make the folder itself.
  const auto gone = dir.path() / "parts";
  const auto saved = core::streams::save_stream_state(gone / "clip.mp4.orvanestate", {{4, 1, 9}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), "disk");
  EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
}  // namespace orvane::test
