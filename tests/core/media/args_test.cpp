#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/media/extractor_args.hpp"
#include "tests/core/media/fake_settings.hpp"
#include "tests/core/media/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using Args = std::vector<std::string>;

const Args kCommon = {"--no-warnings", "--no-progress", "--ignore-config", "--no-cache-dir"};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Cookie files go into the test's own runtime folder, and deno is not found.
class ExtractorArgsTest : public ::testing::Test {
 protected:
  fs::path cookie_folder() const { return runtime_.path() / "orvane" / "cookies"; }

  test::TempDir data_;
  test::TempDir runtime_;
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  test::ScopedEnv path_{"PATH", "/nonexistent"};
};

TEST_F(ExtractorArgsTest, NoHeadersGiveTheCommonSwitchesOnly) {
  const auto got = extractor_args(data_.path(), "https://www.example.com/v", {});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->args, kCommon);
  EXPECT_FALSE(got->cookie_file());
}

TEST_F(ExtractorArgsTest, HeadersBecomeSwitches) {
  const MediaHeaders headers = {{"accept-language", "en"},
                                {"referer", "https://from.example/"},
                                {"user-agent", "Agent\t1"},
                                {"x-bad", "caf\xc3\xa9"},
                                {"x-crlf", "a\r\nInjected: 1"}};
  const auto got = extractor_args(data_.path(), "https://example.com/v", headers);
  ASSERT_TRUE(got);
  Args want = kCommon;
  for (const char* a : {"--add-header", "accept-language:en", "--referer", "https://from.example/", "--user-agent",
                        "Agent\t1"}) {
    want.emplace_back(a);
  }
  EXPECT_EQ(got->args, want);
}

TEST_F(ExtractorArgsTest, CookieFileIsPrivateAndGoneWithTheRecord) {
  fs::path file;
  {
    auto got = extractor_args(data_.path(), "https://www.www.example.com/v",
                                    {{"cookie", "a=1; b=x=y;  c  ; =z;"}});
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(got->cookie_file());
    file = *got->cookie_file();
    Args want = kCommon;
    want.emplace_back("--cookies");
    want.push_back(file.string());
    EXPECT_EQ(got->args, want);
    EXPECT_EQ(file.parent_path(), cookie_folder());
    EXPECT_TRUE(file.filename().string().starts_with("orvane-cookies-"));
    EXPECT_TRUE(file.filename().string().ends_with(".txt"));
    EXPECT_EQ(file.filename().string().size(), std::string("orvane-cookies-.txt").size() + 36);
    EXPECT_EQ(read_file(file),
              "# Netscape HTTP Cookie File\n"
              ".example.com\tTRUE\t/\tFALSE\t0\ta\t1\n"
              ".example.com\tTRUE\t/\tFALSE\t0\tb\tx=y\n"
              ".example.com\tTRUE\t/\tFALSE\t0\t\tz\n");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    // Moving the record hands the file over; it is deleted once, by the last holder.
    ExtractorArgs moved = std::move(*got);
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(cookie_folder()));
}

TEST_F(ExtractorArgsTest, CookieWithoutPairsStillWritesTheHeaderLine) {
  const auto got = extractor_args(data_.path(), "https://example.org/", {{"cookie", "justtext"}});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->cookie_file());
  EXPECT_EQ(read_file(*got->cookie_file()), "# Netscape HTTP Cookie File\n");
  EXPECT_EQ(got->args.at(got->args.size() - 2), "--cookies");
}

// A link planted where the cookie folder goes is refused rather than followed.
TEST_F(ExtractorArgsTest, PlantedLinkIsNotFollowed) {
  test::TempDir elsewhere;
  fs::create_directories(cookie_folder().parent_path());
  fs::create_directory_symlink(elsewhere.path(), cookie_folder());
  const auto got = extractor_args(data_.path(), "https://example.org/", {{"cookie", "k=v"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "disk");
  EXPECT_TRUE(got.error().display().starts_with("disk: "));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(ExtractorArgsTest, AddressWithoutHostIsInvalid) {
  for (const char* page : {"not a url", "mailto:a@b.c", "file:///etc/passwd", ""}) {
    SCOPED_TRACE(page);
    const auto got = extractor_args(data_.path(), page, {{"cookie", "k=v"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "invalid URL");
    EXPECT_EQ(got.error().code(), "invalid");
  }
  EXPECT_FALSE(fs::exists(cookie_folder()));
}

TEST_F(ExtractorArgsTest, DenoIsPassedWhenFound) {
  const auto bin = data_.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "deno") << "#!/bin/sh\n";
  fs::permissions(bin / "deno", fs::perms::owner_all);
  test::ScopedEnv path("PATH", bin.string());
  const auto got = extractor_args(data_.path(), "https://example.org/", {});
  ASSERT_TRUE(got);
  Args want = kCommon;
  want.emplace_back("--js-runtimes");
  want.push_back("deno:" + (bin / "deno").string());
  EXPECT_EQ(got->args, want);
}

TEST(HeaderLines, PairsAndFfmpegLines) {
  EXPECT_EQ(header_pairs({}), "");
  EXPECT_EQ(header_pairs({{"user-agent", "caf\xc3\xa9"}}), "");
  EXPECT_EQ(header_pairs({{"cookie", "a=1"}, {"user-agent", "UA\tx"}}), "cookie: a=1\nuser-agent: UA\tx\n");
  // Site-given pairs: nothing that could end a line or name a second header gets through.
  EXPECT_EQ(ffmpeg_header_lines({{"Referer", "https://a/"},
                                 {"X-Evil", "1\r\nCookie: stolen"},
                                 {"Bad Name", "v"},
                                 {"X-Nul", std::string("a\0b", 3)},
                                 {"", "empty"},
                                 {"Accept", ""}}),
            "Referer: https://a/\nAccept: \n");
  EXPECT_EQ(ffmpeg_header_lines({}), "");
}

TEST(YoutubeUrl, Hosts) {
  struct Case {
    const char* address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://www.youtube.com/watch?v=x", true},  {"https://YOUTUBE.COM/", true},
      {"https://m.youtube.com/", true},             {"https://youtu.be/x", true},
      {"https://www.youtube-nocookie.com/embed/x", true}, {"https://ayoutube.com/", false},
      {"https://youtube.com.evil.example/", false}, {"https://notyoutu.be/", false},
      {"not a url", false},                         {"https://example.com/?u=youtube.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_youtube_url(c.address), c.want);
  }
}

TEST(CookiesForFirstAttempt, Rules) {
  const std::string page = "https://www.youtube.com/watch?v=signin-test";
  const std::optional<std::string> cookies = "SID=1";
  const test::FakeSettings on{{"media.use_browser_cookies", true}};
  const test::FakeSettings off{{"media.use_browser_cookies", false}};
  const test::FakeSettings odd{{"media.use_browser_cookies", "no"}};
  EXPECT_EQ(cookies_for_first_attempt(on, page, std::nullopt), std::nullopt);
  EXPECT_EQ(cookies_for_first_attempt(off, "https://example.com/", cookies), std::nullopt);
  EXPECT_EQ(cookies_for_first_attempt(odd, "https://example.com/", cookies), cookies);
  EXPECT_EQ(cookies_for_first_attempt(test::FakeSettings{}, "https://example.com/", cookies), cookies);
  EXPECT_EQ(cookies_for_first_attempt(on, page, cookies), std::nullopt);
  signin_urls().add(page);
  EXPECT_EQ(cookies_for_first_attempt(on, page, cookies), cookies);
  EXPECT_EQ(cookies_for_first_attempt(on, page + "&t=1", cookies), std::nullopt);
  EXPECT_EQ(cookies_for_first_attempt(off, page, cookies), std::nullopt);
}

}  // namespace
}  // namespace orvane::core
