#include <gtest/gtest.h>

#include "cli/text.hpp"

namespace orvane::cli {
namespace {

TEST(Text, HumanSize) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},         {1280, "1.2 KB"},
      {1572864, "1.5 MB"}, {1048575, "1024.0 KB"}, {1ull << 50, "1024.0 TB"}, {1ull << 51, "2048.0 TB"},
      {751619276800, "700.0 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(human_size(n), text) << n;
}

TEST(Text, PercentRoundsHalfToEven) {
  EXPECT_EQ(percent_text(512, 2048), "25%");
  EXPECT_EQ(percent_text(1, 8), "12%");  // 12.5
  EXPECT_EQ(percent_text(3, 8), "38%");  // 37.5
  EXPECT_EQ(percent_text(5, 0), "-");
  EXPECT_EQ(percent_text(5, std::nullopt), "-");
  EXPECT_EQ(percent_text(300, 100), "300%");
}

TEST(Text, ShortId) {
  EXPECT_EQ(short_id("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), "0c1d2e3f");
  EXPECT_EQ(short_id("abcdefghijk"), "abcdefgh");
  EXPECT_EQ(short_id("a-b"), "b");
  EXPECT_EQ(short_id(""), "");
}

TEST(Text, ProgressLine) {
  using P = proto::event::DownloadProgress;
  EXPECT_EQ(progress_line(P{"x", 0, std::nullopt, 0, std::nullopt, 1}),
            "\r        0 B / ?  0 B/s  eta --:--  \u00d71   ");
  EXPECT_EQ(progress_line(P{"x", 0, 0, 0, 65, 2}), "\r  0.0%  0 B / 0 B  0 B/s  eta 1:05  \u00d72   ");
  EXPECT_EQ(progress_line(P{"x", 425, 1000, 2048, 3600, 8}),
            "\r 42.5%  425 B / 1000 B  2.0 KB/s  eta 60:00  \u00d78   ");
  EXPECT_EQ(progress_line(P{"x", 1, 1, 0, 7500, 0}), "\r100.0%  1 B / 1 B  0 B/s  eta 125:00  \u00d70   ");
  // Done: 100% whatever the counts say, an empty file too.
  EXPECT_EQ(progress_line(P{"x", 0, 0, 0, 0, 1}, true), "\r100.0%  0 B / 0 B  0 B/s  eta 0:00  \u00d71   ");
}

TEST(Text, ParseSize) {
  const std::vector<std::pair<std::string, std::uint64_t>> sizes = {
      {"1.5M", 1572864}, {"500k", 512000},  {" 2M ", 2097152}, {"10", 10},       {"0", 0},
      {"+3K", 3072},     {"1e3", 1000},     {"1G", 1073741824}, {"2.9", 2},      {"inf", 18446744073709551615ull},
      {"INFINITY", 18446744073709551615ull}, {"1e30", 18446744073709551615ull}, {"-0", 0},
  };
  for (const auto& [text, n] : sizes) {
    auto got = parse_size(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message;
    EXPECT_EQ(*got, n) << text;
  }
  // Not sizes; and sizes that would quietly mean "no limit".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"2MB", "bad size: 2MB"},   {"off", "bad size: off"},   {"K", "bad size: K"},       {"", "bad size: "},
      {" ", "bad size: "},        {"1 000", "bad size: 1 000"}, {"0x10", "bad size: 0x10"}, {"nan(1)", "bad size: nan(1)"},
      {"1T", "bad size: 1T"},     {"500 KiB", "bad size: 500 KiB"}, {"++1", "bad size: ++1"},
      {"-5", "bad size: -5 (must not be negative)"}, {"NaN", "bad size: NaN (not a number)"},
      {"0.4", "bad size: 0.4 (less than one byte)"}, {"1e-400", "bad size: 1e-400 (less than one byte)"},
  };
  for (const auto& [text, message] : refused) {
    auto got = parse_size(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, message);
    EXPECT_EQ(got.error().code, 2);
  }
}

TEST(Text, OffAndMetalinkNames) {
  EXPECT_TRUE(is_off("OFF"));
  EXPECT_TRUE(is_off("Off"));
  EXPECT_FALSE(is_off("off "));
  EXPECT_TRUE(is_metalink_name("http://a/f.meta4?x=1#y"));
  EXPECT_TRUE(is_metalink_name("/tmp/F.METALINK"));
  EXPECT_FALSE(is_metalink_name("http://a/f.meta4.zip"));
  EXPECT_FALSE(is_metalink_name("?x.meta4"));
}

TEST(Text, ListFileAddresses) {
  const std::string text =
      "\xEF\xBB\xBFhttps://first.test/a\n# comment\n\n   https://a.test/x  \nHTTPS://caps.test/\n"
      "magnet:?xt=urn:btih:00\nftp://f.test/y\r\nsftp://s.test/z\u2003\nhttp://last.test/no-newline";
  EXPECT_EQ(addresses_from_list(text),
            (std::vector<std::string>{"https://first.test/a", "https://a.test/x", "ftp://f.test/y", "sftp://s.test/z",
                                      "http://last.test/no-newline"}));
  EXPECT_TRUE(addresses_from_list("# only\n").empty());
}

TEST(Text, EscapesControlsForTheTerminal) {
  EXPECT_EQ(escape_controls("a\tb"), "a\tb");
  EXPECT_EQ(escape_controls("evil\x1b[2Jname\n"), "evil\\x1b[2Jname\\x0a");
  EXPECT_EQ(escape_controls("\xC2\x9B" "31m"), "\\u{9b}31m");
  EXPECT_EQ(escape_controls("bad\xff"), "bad\\xff");
  EXPECT_EQ(escape_controls("caf\xC3\xA9 \u00d7"), "caf\xC3\xA9 \u00d7");
}

TEST(Text, AbsolutePaths) {
  EXPECT_EQ(absolutize_path(""), "");
  EXPECT_EQ(absolutize_path("/a/./b/../c"), "/a/c");
  EXPECT_EQ(absolutize_path("x/y"), (std::filesystem::current_path() / "x/y").lexically_normal().string());
}

}  // namespace
}  // namespace orvane::cli
