// Metalink documents of both versions read into their files: names, address order and the
// checksum kept, and the refusals.

#include <gtest/gtest.h>

#include "core/metalink/metalink.hpp"

namespace orvane::core {
namespace {

// The namespace, not a version attribute, is what marks a document as version 4 here. The sort
// order of addresses hangs on it, as the "another namespace" case shows.
constexpr std::string_view kV4 = R"(xmlns="urn:ietf:params:xml:ns:metalink")";

// Adds the version 4 root around a body, so a case shows just the elements it is about. The
// version 3 twin sends no namespace and leaves the wrapper elements `files` and `resources` to the
// body.
std::string v4(std::string_view body) { return "<metalink " + std::string(kV4) + ">" + std::string(body) + "</metalink>"; }
std::string v3(std::string_view body) { return "<metalink version=\"3.0\">" + std::string(body) + "</metalink>"; }

// One document and the complete result expected of it. The files are compared whole, so a changed
// address order or an unexpected checksum fails the case as surely as a wrong name.
struct ImportCase {
  std::string_view what;
  std::string document;
  std::vector<MetalinkFile> files;
};

// The versions sort in opposite directions. Version 3 puts the highest `preference` first: 100,
// 10, then the address without one. Version 4 puts the lowest `priority` first: -3, 1, then the
// one whose key is a word.
TEST(Metalink, DocumentsGiveTheirFiles) {
  // Two rows are easy to misread. In the repeat row the same address has priorities 5 and 1, so it
  // ranks by the 1, ahead of the other at 3, and appears once. In the hash row "zz" is no SHA-512
  // value, so the choice falls to SHA-256, which beats MD5, and the hash inside `pieces` covers a
  // part of the file and must not count as its checksum.
  const ImportCase cases[] = {
      {"v3: wrapper elements, a path in the name, preference order",
       v3(R"(<files><file name="dir/sub/disk.iso"><resources>
              <url preference="10">http://b/disk.iso</url><url preference="100">http://a/disk.iso</url>
              <url>http://c/disk.iso</url></resources></file></files>)"),
       {{"disk.iso", {"http://a/disk.iso", "http://b/disk.iso", "http://c/disk.iso"}, std::nullopt}}},
      {"v4: priority order, equal keys keep document order, none last",
       v4(R"(<file name="f"><url priority="2">http://p2/f</url><url>http://none/f</url>
              <url priority="1">http://p1a/f</url><url priority="1">http://p1b/f</url></file>)"),
       {{"f", {"http://p1a/f", "http://p1b/f", "http://p2/f", "http://none/f"}, std::nullopt}}},
      {"v4: a negative priority first, a word counts as none",
       v4(R"(<file name="f"><url priority="word">http://w/f</url><url priority="1">http://one/f</url>
              <url priority="-3">http://minus/f</url></file>)"),
       {{"f", {"http://minus/f", "http://one/f", "http://w/f"}, std::nullopt}}},
      {"a repeat is kept at its best place",
       v4(R"(<file name="f"><url priority="5">http://same/f</url><url priority="3">http://other/f</url>
              <url priority="1">http://same/f</url></file>)"),
       {{"f", {"http://same/f", "http://other/f"}, std::nullopt}}},
      {"schemes: upper case kept as written, magnet and file dropped, blanks trimmed",
       v4(R"(<file name="f"><url>  HTTPS://Up/f  </url><url>magnet:?xt=urn:btih:00</url><url>file:///etc/passwd</url>
              <url>ftp://ftp.example/f</url></file>)"),
       {{"f", {"HTTPS://Up/f", "ftp://ftp.example/f"}, std::nullopt}}},
      {"the strongest usable hash, lowercased; pieces and bad values skipped",
       v4(R"(<file name="f"><hash type="MD5">0123456789ABCDEF0123456789ABCDEF</hash>
              <hash type="sha-512">zz</hash>
              <hash type="SHA-256">AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA</hash>
              <pieces type="sha-1"><hash type="sha-1">ffffffffffffffffffffffffffffffffffffffff</hash></pieces>
              <url>http://h/f</url></file>)"),
       {{"f", {"http://h/f"}, "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}},
      {"hashes inside pieces only: no checksum",
       v4(R"(<file name="f"><pieces><hash type="sha-256">aa</hash></pieces><url>http://h/f</url></file>)"),
       {{"f", {"http://h/f"}, std::nullopt}}},
      {"no name, and a name ending in a slash, give the cleaned empty name",
       v4(R"(<file><url>http://a/1</url></file><file name="dir/"><url>http://a/2</url></file>)"),
       {{"download", {"http://a/1"}, std::nullopt}, {"download", {"http://a/2"}, std::nullopt}}},
      {"another namespace reads as version 3",
       R"(<metalink xmlns="urn:other"><file name="f"><url preference="1">http://low/f</url>
            <url preference="9">http://high/f</url></file></metalink>)",
       {{"f", {"http://high/f", "http://low/f"}, std::nullopt}}},
      {"a prefixed root in the version 4 namespace",
       R"(<ml:metalink xmlns:ml="urn:ietf:params:xml:ns:metalink"><ml:file name="f">
            <ml:url priority="9">http://nine/f</ml:url><ml:url priority="2">http://two/f</ml:url></ml:file></ml:metalink>)",
       {{"f", {"http://two/f", "http://nine/f"}, std::nullopt}}},
      {"a file without usable addresses is skipped",
       v4(R"(<file name="skip"><url>magnet:?x</url></file><file name="keep"><url>http://k/f</url></file>)"),
       {{"keep", {"http://k/f"}, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    auto files = import_metalink(c.document);
    // Stops the case here on a refusal, since the next check reads through the result.
    ASSERT_TRUE(files) << files.error().display();
    EXPECT_EQ(*files, c.files);
  }
}

struct RefusalCase {
  std::string_view what;
  std::string document;
  // The cases ending in a colon and a blank are followed by detail that the test leaves open, so
  // that wording may change without breaking them.
  std::string message;  // a prefix
};

// Refusals come at different depths: the text does not parse, it carries a document type
// declaration, its root is something else, or it is a proper Metalink whose addresses all have
// unusable schemes. The second one would otherwise hold a downloadable file, so the declaration
// alone must refuse it.
TEST(Metalink, BadDocumentsAreRefused) {
  const RefusalCase cases[] = {
      {"not XML", "this is not xml <", "not a Metalink file: "},
      {"a document type declaration",
       R"(<?xml version="1.0"?><!DOCTYPE metalink [<!ENTITY x "http://evil/">]><metalink><file name="f"><url>http://a/f</url></file></metalink>)",
       "not a Metalink file: "},
      {"another root", "<rss><file name=\"f\"><url>http://a/f</url></file></rss>", "not a Metalink file"},
      {"nothing downloadable", v4(R"(<file name="f"><url>file:///x</url></file>)"),
       "the Metalink file lists no downloadable file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    auto files = import_metalink(c.document);
    // Must come before the checks below: the error may be read just when there is no value.
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().code(), "invalid");
    EXPECT_TRUE(files.error().display().starts_with(c.message)) << files.error().display();
  }
}

// The whole text has to be a number after at most one sign. "1.5" must not read as 1, nor "0x10"
// as 0, and a leading blank is not skipped.
TEST(Metalink, SortKeysReadAsSigned64BitNumbers) {
  // The range is tested at its edges: -9223372036854775808 is the smallest value that fits, while
  // 9223372036854775808 is one above the largest and gives nullopt instead of wrapping or
  // clamping. In a document, a key that is not a number sorts like a missing one.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"7", 7}, {"+7", 7}, {"-7", -7}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"1.5", std::nullopt}, {" 1", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(metalink_number(text), want) << text;
}

}  // namespace
}  // namespace orvane::core
