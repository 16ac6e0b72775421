#include <sys/resource.h>

#include <csignal>
#include <iterator>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/transfer/state.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core::transfer {
namespace {

ResumeState example() {
  return {"http://h.test/a?b=\"c\"\n", 5000000, "\"abc\"", std::nullopt,
          {{0, 2499999, 1048576, true}, {2500000, 4999999, 0, false}}};
}

TEST(ResumeStateFile, WrittenWithFixedKeysAndNoWhiteSpace) {
  EXPECT_EQ(resume_state_text(example()),
            R"({"url":"http://h.test/a?b=\"c\"\n","size":5000000,"etag":"\"abc\"","last_modified":null,)"
            R"("segments":[{"start":0,"end":2499999,"done":1048576},{"start":2500000,"end":4999999,"done":0}]})");
  EXPECT_EQ(resume_state_text({"u", 0, std::nullopt, std::nullopt, {}}),
            R"({"url":"u","size":0,"etag":null,"last_modified":null,"segments":[]})");
  EXPECT_EQ(resume_state_text({"\x01\x1f\t\b\\\xc3\xa9", 0, std::nullopt, std::nullopt, {}}),
            "{\"url\":\"\\u0001\\u001f\\t\\b\\\\\xc3\xa9\",\"size\":0,\"etag\":null,\"last_modified\":null,\"segments\":[]}");
}

TEST(ResumeStateFile, ReadsBackInactiveWhateverTheKeyOrder) {
  auto expected = example();
  for (auto& s : expected.segments) s.active = false;
  EXPECT_EQ(parse_resume_state(resume_state_text(example())), expected);
  EXPECT_EQ(parse_resume_state(R"( {"segments":[{"done":0,"x":[1],"end":9,"start":0}],"more":{"a":1},)"
                               R"("last_modified":"L","url":"u","size":10} )"),
            (ResumeState{"u", 10, std::nullopt, "L", {{0, 9, 0, false}}}));
  // No size: readable, and the engine's resume test refuses it.
  EXPECT_EQ(parse_resume_state(R"({"url":"u","segments":[{"start":0,"end":9,"done":3}]})"),
            (ResumeState{"u", std::nullopt, std::nullopt, std::nullopt, {{0, 9, 3, false}}}));
}

TEST(ResumeStateFile, RefusesWhatCouldResumeWrongly) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no segments", R"({"url":"u","size":10})"},
      {"no url", R"({"size":10,"segments":[{"start":0,"end":9,"done":0}]})"},
      {"segment without done", R"({"url":"u","size":10,"segments":[{"start":0,"end":9}]})"},
      {"duplicate key", R"({"url":"u","url":"v","size":10,"segments":[{"start":0,"end":9,"done":0}]})"},
      {"negative", R"({"url":"u","size":10,"segments":[{"start":0,"end":9,"done":-1}]})"},
      {"fraction", R"({"url":"u","size":10,"segments":[{"start":0,"end":9,"done":1.5}]})"},
      {"text for a number", R"({"url":"u","size":"10","segments":[{"start":0,"end":9,"done":0}]})"},
      {"number for a text", R"({"url":1,"size":10,"segments":[{"start":0,"end":9,"done":0}]})"},
      {"cut off", R"({"url":"u","size":10,"segments":[{"start":0,"end)"},
      {"second object", R"({"url":"u","size":10,"segments":[{"start":0,"end":9,"done":0}]}{})"},
      {"array form", R"(["u",10,null,null,[]])"},
      {"segment as array", R"({"url":"u","size":10,"segments":[[0,9,0]]})"},
      {"gap", R"({"url":"u","size":10,"segments":[{"start":0,"end":3,"done":0},{"start":5,"end":9,"done":0}]})"},
      {"overlap", R"({"url":"u","size":10,"segments":[{"start":0,"end":5,"done":0},{"start":5,"end":9,"done":0}]})"},
      {"short of the size", R"({"url":"u","size":10,"segments":[{"start":0,"end":8,"done":0}]})"},
      {"past the size", R"({"url":"u","size":10,"segments":[{"start":0,"end":10,"done":0}]})"},
      {"done past the end", R"({"url":"u","size":10,"segments":[{"start":0,"end":9,"done":11}]})"},
      {"segments of an empty file", R"({"url":"u","size":0,"segments":[{"start":0,"end":0,"done":0}]})"},
      {"empty", ""},
  };
  for (const auto& [label, text] : cases) EXPECT_EQ(parse_resume_state(text), std::nullopt) << label;
  // The last representable offset: a segment ending there must not wrap the tiling check to 0.
  const std::vector<std::pair<const char*, std::string>> near_the_top = {
      {"ends at the top, then overlaps from 0",
       R"({"url":"u","size":10,"segments":[{"start":0,"end":18446744073709551615,"done":0},)"
       R"({"start":0,"end":9,"done":0}]})"},
      {"ends at the top, done within",
       R"({"url":"u","size":18446744073709551615,"segments":[{"start":0,"end":18446744073709551615,"done":0}]})"},
      {"second segment ends at the top",
       R"({"url":"u","size":10,"segments":[{"start":0,"end":4,"done":0},)"
       R"({"start":5,"end":18446744073709551615,"done":0},{"start":0,"end":9,"done":0}]})"},
      {"done past a segment reaching the top",
       R"({"url":"u","size":18446744073709551615,"segments":[{"start":1,"end":18446744073709551614,"done":18446744073709551615},)"
       R"({"start":0,"end":0,"done":0}]})"},
  };
  for (const auto& [label, text] : near_the_top) EXPECT_EQ(parse_resume_state(text), std::nullopt) << label;
  // The largest file a 64-bit size can describe still tiles, fully done.
  EXPECT_TRUE(parse_resume_state(
      R"({"url":"u","size":18446744073709551615,"segments":[{"start":0,"end":18446744073709551614,)"
      R"("done":18446744073709551615}]})"));
  // Segments stored in creation order (a split appended last) still tile.
  EXPECT_TRUE(parse_resume_state(
      R"({"url":"u","size":10,"segments":[{"start":0,"end":4,"done":5},{"start":8,"end":9,"done":0},)"
      R"({"start":5,"end":7,"done":1}]})"));
}

TEST(ResumeStateFile, ReplacesTheOldFileWhole) {
  test::TempDir dir;
  const auto path = dir.path() / "f.orvanestate";
  EXPECT_EQ(read_resume_state(path), std::nullopt);
  ASSERT_TRUE(write_resume_state(path, example()));
  auto first = read_resume_state(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->segments[0].done, 1048576u);
  auto next = example();
  next.segments[1].done = 7;
  ASSERT_TRUE(write_resume_state(path, next));
  EXPECT_EQ(read_resume_state(path)->segments[1].done, 7u);
  // A state that cannot be written (here: no file may grow past one byte) leaves the previous one
  // readable and nothing beside it.
  {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool written = static_cast<bool>(write_resume_state(path, example()));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
  }
  EXPECT_EQ(read_resume_state(path)->segments[1].done, 7u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 1);
}

}  // namespace
}  // namespace orvane::core::transfer
