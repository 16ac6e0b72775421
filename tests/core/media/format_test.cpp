/*
 * Checks the text built for a media download: the extractor's format expression, the file name
 * made from a template, and the escaping of text that goes into the extractor's own output
 * template. Most tests are tables of inputs with the exact string wanted, so the order of
 * alternatives and filters counts as much as their presence. The test with awkward titles checks
 * properties of the name instead, such as its length and its parent folder. No program is run and
 * no file is touched; paths are handled as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/media/format.hpp"

namespace orvane::core {
namespace {

using proto::MediaOptions;

// In the extractor's syntax "^=" means starts with and "!*=" means does not contain. "https"
// passes, while "http_dash_segments" is kept out.
constexpr const char* kH = "[protocol^=http][protocol!*=dash]";
// Matches "m3u8_native" as well as "m3u8", since it tests the beginning.
constexpr const char* kM = "[protocol^=m3u8]";

std::string cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// "/" separates alternatives tried from left to right, and "+" joins a video with a sound format.
// The wanted strings are written out from small pieces rather than computed, so a changed order
// fails here.
TEST(FormatSelector, Expressions) {
  const std::string h720 = "[height<=720]";
  const std::string audio = cat({"ba", kH, "/ba", kM, "/b", kH, "/b", kM});
  // The last resort carries no height filter: when a limit such as 720 leaves nothing, a whole
  // file of another height is still accepted.
  const std::string tail = cat({"/b", kH, "/b", kM});
  struct Case {
    const char* name;
    MediaOptions options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"chosen format wins over everything", {.format_id = "137+140", .quality = 480, .audio_only = "mp3"}, "137+140"},
      {"audio ignores quality and container", {.quality = 1080, .audio_only = "m4a", .container = "webm"}, audio},
      {"defaults: AVC first, mp4 and m4a filters, no height",
       {},
       cat({"bv*[vcodec^=avc1]", kH, "+ba[ext=m4a]", kH, "/", "bv*[ext=mp4]", kH, "+ba[ext=m4a]", kH, "/bv*", kH, "+ba",
            kH, "/b", kH, "/b", kM, "/bv*", kM, "+ba", kM, tail})},
      {"mkv with 720: no AVC alternative, height on 2 to 6",
       {.quality = 720, .container = "mkv"},
       cat({"bv*", h720, kH, "+ba", kH, "/bv*", h720, kH, "+ba", kH, "/b", h720, kH, "/b", h720, kM, "/bv*", h720, kM,
            "+ba", kM, tail})},
      {"webm filters",
       {.container = "webm"},
       cat({"bv*[ext=webm]", kH, "+ba[ext=webm]", kH, "/bv*", kH, "+ba", kH, "/b", kH, "/b", kM, "/bv*", kM, "+ba", kM,
            tail})},
      {"upper-case MKV is unknown: mp4 filters; quality 0 is a limit",
       {.quality = 0, .container = "MKV"},
       cat({"bv*[height<=0][vcodec^=avc1]", kH, "+ba[ext=m4a]", kH, "/", "bv*[height<=0][ext=mp4]", kH, "+ba[ext=m4a]",
            kH, "/bv*[height<=0]", kH, "+ba", kH, "/b[height<=0]", kH, "/b[height<=0]", kM, "/bv*[height<=0]", kM,
            "+ba", kM, tail})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_selector(c.options), c.want);
  }
}

// A missing height takes its brackets and the space before them along, so "Clip [{height}p]"
// becomes "Clip". The index is padded to two digits, 3 to "03", but 150 stays whole. A name that
// ends up empty becomes "download", and unknown placeholders stay as text.
TEST(NameTemplate, Placeholders) {
  struct Case {
    const char* tmpl;
    std::uint32_t index;
    const char* title;
    const char* id;
    const char* uploader;
    std::optional<std::uint32_t> height;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"{title} [{height}p]", 1, "Clip", "x", "", 720, "Clip [720p]"},
      {"{title} [{height}p]", 1, "Clip", "x", "", std::nullopt, "Clip"},
      {"{title}{height}", 1, "Clip", "x", "", std::nullopt, "Clip"},
      {"{index} - {title}", 3, "Clip", "x", "", std::nullopt, "03 - Clip"},
      {"{index} - {title}", 150, "Clip", "x", "", std::nullopt, "150 - Clip"},
      {"{uploader}", 1, "Clip", "x", "", std::nullopt, "download"},
      // A value brought in is open to the steps after it; the uploader comes last, unchanged.
      {"{title}", 1, "a {id} b", "ID", "", std::nullopt, "a ID b"},
      {"{uploader}", 1, "t", "ID", "{id} {title}", std::nullopt, "{id} {title}"},
      {"{title} {nope} {", 1, "t", "x", "", std::nullopt, "t {nope} {"},
      {"  {title}  ", 1, "t", "x", "", std::nullopt, "t"},
      {"{title}", 1, "a: b", "x", "", std::nullopt, "a_ b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(expand_name_template(c.tmpl, c.index, c.title, c.id, c.uploader, c.height), c.want);
  }
}

// Whatever a page calls its video, the name stays one safe component of at most 255 bytes.
TEST(NameTemplate, HostileTitlesStayOneNameInsideTheFolder) {
  const std::filesystem::path folder = "/downloads/media";
  // The NUL is added as a character because a string literal would end at it. The last title has
  // 302 bytes with a two-byte letter in the middle.
  const std::vector<std::string> titles = {
      "../../etc/passwd", "..", "a/../../b", "%(id)s.%(ext)s", std::string("bell\a tab\t nul") + '\0' + "x\n\r",
      std::string(300, 'y'), "\\..\\..\\win", "CON", "\xe2\x80\xae" "gpj.exe", std::string(150, 'z') + "\xc3\xa9" +
      std::string(150, 'z'),
  };
  for (const auto& title : titles) {
    SCOPED_TRACE(title);
    // The template adds " [1080p]" after the title, so those 8 bytes count towards the limit too.
    const auto name = expand_name_template("{title} [{height}p]", 1, title, "id", "", 1080);
    ASSERT_FALSE(name.empty());
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\\'), std::string::npos);
    EXPECT_NE(name, "..");
    EXPECT_NE(name, ".");
    // Read as unsigned, because bytes of UTF-8 letters would be negative in a signed char and fail
    // the comparison.
    for (const unsigned char c : name) EXPECT_GE(c, 0x20) << "control byte in " << name;
    EXPECT_EQ((folder / name).parent_path(), folder);
    // Normalising resolves ".." in the text, so a name that climbs out would show another parent
    // here.
    EXPECT_EQ((folder / name).lexically_normal().parent_path(), folder);
  }
}

// The extractor reads "%" as the start of a field. Doubled, "%(id)s" comes out as those very
// characters instead of the video's id.
TEST(ExtractorTemplateLiteral, DoublesEveryPercent) {
  EXPECT_EQ(extractor_template_literal("%(id)s 100%"), "%%(id)s 100%%");
  EXPECT_EQ(extractor_template_literal("plain"), "plain");
}

}  // namespace
}  // namespace orvane::core
