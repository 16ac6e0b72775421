/*
 * Pins how the download, category, queue, log, system and grab records are written to JSON, and
 * how several of them are read back. Three writing paths are compared: a value dumped with sorted
 * keys, a text in declared member order, and a direct text that must equal the sorted dump. The
 * download builders at the top feed most of the writer tests, which copy a record and change
 * single members. Reader tests use hand-written JSON and compare whole error messages.
 */
#include <limits>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/value_text.hpp"
#include "proto/records.hpp"

namespace orvane::proto {
namespace {

// The baseline with every optional left unset. Its values are repeated in the two literals below,
// so a change here must be made in both of them. The page test depends on them as well, since it
// embeds the sorted literal.
Download sample_download() {
  Download d;
  d.id = "0190a5c8-7d3e-7b41-9c2a-3f1e5d6c7b8a";
  d.url = "https://example.test/file.iso";
  d.kind = DownloadKind::Http;
  d.filename = "file.iso";
  d.dir = "/home/u/Downloads/ORVANE";
  d.downloaded = 0;
  d.state = DownloadState::Pending;
  d.resumable = false;
  d.priority = 1;
  d.added_at = 1718000000000;
  return d;
}

// Keys in sorted order, from added_at to url. Unset optionals appear as null, and the members the
// builder never touches show their defaults: an empty mirrors list, and false for post and sync.
constexpr const char* kEmptyDownloadSorted =
    R"({"added_at":1718000000000,"category_id":null,"completed_at":null,"connections":null,)"
    R"("description":null,"dir":"/home/u/Downloads/ORVANE","downloaded":0,"error_code":null,)"
    R"("error_message":null,"filename":"file.iso","final_url":null,"id":"0190a5c8-7d3e-7b41-9c2a-3f1e5d6c7b8a",)"
    R"("kind":"http","mime":null,"mirrors":[],"post":false,"priority":1,"queue_id":null,"queue_order":null,)"
    R"("referer":null,"resumable":false,"size":null,"speed_limit":null,"state":"pending","sync":false,)"
    R"("synced_at":null,"url":"https://example.test/file.iso"})";

// The same members and values as the sorted literal, but in declared order, from id to mirrors. A
// new member has to be added to both literals, each time in the right place.
constexpr const char* kEmptyDownloadDeclared =
    R"({"id":"0190a5c8-7d3e-7b41-9c2a-3f1e5d6c7b8a","url":"https://example.test/file.iso","kind":"http",)"
    R"("final_url":null,"referer":null,"filename":"file.iso","dir":"/home/u/Downloads/ORVANE","size":null,)"
    R"("downloaded":0,"state":"pending","error_code":null,"error_message":null,"mime":null,"resumable":false,)"
    R"("category_id":null,"queue_id":null,"priority":1,"connections":null,"speed_limit":null,)"
    R"("description":null,"added_at":1718000000000,"completed_at":null,"queue_order":null,"post":false,)"
    R"("sync":false,"synced_at":null,"mirrors":[]})";

TEST(Download, BothWritersByteExact) {
  const auto d = sample_download();
  EXPECT_EQ(json::dump(json::to_json_value(d)), kEmptyDownloadSorted);
  EXPECT_EQ(json::to_json_text(d), kEmptyDownloadDeclared);
}

// Every optional field set, numbers at their ends.
Download every_field_download() {
  // Starting from the sample keeps id, url, filename, dir and added_at, so only the differences
  // are listed here.
  auto d = sample_download();
  d.kind = DownloadKind::Torrent;
  d.final_url = "https://cdn.test/f";
  d.referer = "https://example.test/";
  // 18446744073709551615 does not fit a signed 64-bit integer and has no exact double, so a writer
  // or reader that went through either would change the digits.
  d.size = std::numeric_limits<std::uint64_t>::max();
  d.downloaded = std::numeric_limits<std::uint64_t>::max();
  d.state = DownloadState::LinkExpired;
  d.error_code = "http_403";
  d.error_message = "server returned HTTP 403";
  d.mime = "application/x-iso9660-image";
  d.resumable = true;
  // The lowest i64 has a magnitude one above the highest, so code that negates it before printing
  // the digits would overflow.
  d.category_id = std::numeric_limits<std::int64_t>::min();
  d.queue_id = 1;
  d.priority = 2;
  d.connections = std::numeric_limits<std::uint32_t>::max();
  // A set optional holding zero must be written as 0, not null.
  d.speed_limit = 0;
  // The newline and the quotes must leave as escapes. In the raw literal that checks them, \n is a
  // backslash followed by an n.
  d.description = "line\nbreak \"quoted\"";
  d.completed_at = -1;
  d.queue_order = 3;
  d.post = true;
  d.sync = true;
  d.synced_at = 5;
  d.mirrors = {"https://m1.test/f", "https://m2.test/f"};
  return d;
}

TEST(Download, FullRecordWithExtremes) {
  const auto d = every_field_download();
  EXPECT_EQ(json::to_json_text(d),
            R"({"id":"0190a5c8-7d3e-7b41-9c2a-3f1e5d6c7b8a","url":"https://example.test/file.iso","kind":"torrent",)"
            R"("final_url":"https://cdn.test/f","referer":"https://example.test/","filename":"file.iso",)"
            R"("dir":"/home/u/Downloads/ORVANE","size":18446744073709551615,"downloaded":18446744073709551615,)"
            R"("state":"link_expired","error_code":"http_403","error_message":"server returned HTTP 403",)"
            R"("mime":"application/x-iso9660-image","resumable":true,"category_id":-9223372036854775808,)"
            R"("queue_id":1,"priority":2,"connections":4294967295,"speed_limit":0,)"
            R"("description":"line\nbreak \"quoted\"","added_at":1718000000000,"completed_at":-1,"queue_order":3,)"
            R"("post":true,"sync":true,"synced_at":5,"mirrors":["https://m1.test/f","https://m2.test/f"]})");
  // The reader gets the value whose keys are sorted, not the declared order text, so equality here
  // also shows that members are found by name and that the extreme numbers survive both ways.
  auto back = json::read_record<Download>(json::to_json_value(d));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, d);
}

TEST(Download, ClientReadingRules) {
  // Without mirrors, post and sync, and without every nullable member.
  auto lean = json::parse(
      R"({"id":"a","url":"u","kind":"ftp","filename":"f","dir":"/d","downloaded":3,"state":"paused",)"
      R"("resumable":true,"priority":0,"added_at":9})");
  auto d = json::read_record<Download>(*lean);
  ASSERT_TRUE(d) << d.error().message;
  // Three kinds of absence meet here: a missing list becomes empty, a missing post or sync becomes
  // false, and a missing nullable such as size stays unset. None of them is an error.
  EXPECT_TRUE(d->mirrors.empty());
  EXPECT_FALSE(d->post);
  EXPECT_FALSE(d->sync);
  EXPECT_FALSE(d->size);
  EXPECT_EQ(d->kind, DownloadKind::Ftp);
  EXPECT_EQ(d->state, DownloadState::Paused);

  // Removing one member from an object already known to be readable leaves a single possible cause
  // for the error. The lean text has priority 0, so zero counts as present.
  auto no_priority = *lean;
  no_priority.erase("priority");
  EXPECT_EQ(json::read_record<Download>(no_priority).error().message, "missing field `priority`");

  // Both id values are valid strings, so only the repetition can fail, and it does so in the
  // parser before any record type is involved.
  auto dup = json::parse(R"({"id":"a","id":"b"})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `id`");
}

TEST(DownloadState, StoredTextsAreExact) {
  struct Case {
    const char* text;
    std::optional<DownloadState> state;
  };
  // The text must match in full: a capital letter, a dropped underscore, a leading space or an
  // empty text gives nullopt rather than a nearest state.
  const std::vector<Case> cases = {
      {"pending", DownloadState::Pending},
      {"retrying", DownloadState::Retrying},
      {"merging", DownloadState::Merging},
      {"link_expired", DownloadState::LinkExpired},
      {"Link_expired", std::nullopt},
      {"linkexpired", std::nullopt},
      {" pending", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_download_state(c.text), c.state) << c.text;
  EXPECT_EQ(parse_download_kind("torrent"), DownloadKind::Torrent);
  EXPECT_EQ(parse_download_kind("HTTP"), std::nullopt);
  // Fixes the number behind the state as well as its text. Counting from pending as 0,
  // link_expired is the eleventh state and therefore 10; a state inserted before it would shift
  // that value.
  EXPECT_EQ(static_cast<int>(*parse_download_state("link_expired")), 10);
}

TEST(Enums, ReadFromTextOrSingleMemberObject) {
  struct Case {
    const char* json;
    std::optional<DownloadKind> kind;
    const char* message;
  };
  // An enum value may be plain text or an object with one key whose value is null. So
  // {"torrent":null} equals "torrent", but a value of 1 is refused, and so are two keys. Text is
  // case sensitive, and the message lists the accepted names.
  const std::vector<Case> cases = {
      {R"("torrent")", DownloadKind::Torrent, ""},
      {R"({"torrent":null})", DownloadKind::Torrent, ""},
      {R"({"torrent":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"http":null,"ftp":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"("Torrent")", std::nullopt,
       "unknown variant `Torrent`, expected one of `http`, `ftp`, `sftp`, `hls`, `dash`, `media`, `torrent`"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
      {R"(["http"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto k = json::read_enum<DownloadKind>(*json::parse(c.json));
    // A set kind marks a row that must be read; otherwise the message is compared. The fatal
    // checks guard the dereference and the error access that follow them.
    if (c.kind) {
      ASSERT_TRUE(k) << c.json;
      EXPECT_EQ(*k, *c.kind);
    } else {
      ASSERT_FALSE(k) << c.json;
      EXPECT_EQ(k.error().message, c.message);
    }
  }
  EXPECT_EQ(json::read_enum<DownloadState>(*json::parse(R"("Paused")")).error().message,
            "unknown variant `Paused`, expected one of `pending`, `probing`, `queued`, `downloading`, `paused`, "
            "`retrying`, `merging`, `verifying`, `completed`, `failed`, `link_expired`");
  EXPECT_EQ(json::read_enum<CategoryRuleKind>(*json::parse(R"("size")")).error().message,
            "unknown variant `size`, expected one of `domain`, `name_regex`, `min_size`, `max_size`, `mime`");
  // The first two elements are readable, one as text and one as an object. The unknown "x" fails
  // the whole list, so no shortened vector comes back.
  auto states = json::read_value<std::vector<DownloadState>>(*json::parse(R"(["paused", {"failed": null}, "x"])"));
  EXPECT_FALSE(states);
}

TEST(CategoryRule, ArrayAndObjectForms) {
  struct Case {
    const char* json;
    const char* message;
  };
  // By position a rule is kind then value, with exactly two elements. By name the order is free,
  // extra members are ignored and kind may use the single-member object form. The value is text
  // for every kind, so the number 1048576 is refused even beside min_size.
  const std::vector<Case> cases = {
      {R"(["domain", "example.test"])", ""},
      {R"({"value": "example.test", "extra": [1, {}], "kind": "domain"})", ""},
      {R"({"value": "example.test", "kind": {"domain": null}})", ""},
      {R"(["domain"])", "invalid length 1, expected struct CategoryRule with 2 elements"},
      {R"([])", "invalid length 0, expected struct CategoryRule with 2 elements"},
      {R"(["domain", "example.test", "x"])", "invalid length 3, expected fewer elements in array"},
      {R"({"kind": "domain"})", "missing field `value`"},
      {R"({"value": "x"})", "missing field `kind`"},
      {R"(["min_size", 1048576])", "invalid type: integer `1048576`, expected a string"},
      {R"("domain")", "invalid type: string \"domain\", expected struct CategoryRule"},
      {R"(["size", "1"])", "unknown variant `size`, expected one of `domain`, `name_regex`, `min_size`, `max_size`, `mime`"},
  };
  for (const auto& c : cases) {
    auto r = json::read_record<CategoryRule>(*json::parse(c.json));
    // Looks at the first character of the message: an empty message means the row must be read.
    if (*c.message == 0) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      // Every accepted row spells the same rule, so one expected value serves them all. The extra
      // parentheses are needed because braces do not shield a comma from the macro's argument
      // splitting.
      EXPECT_EQ(*r, (CategoryRule{CategoryRuleKind::Domain, "example.test"}));
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(Records, WritersOfTheOtherRecords) {
  // Sorting applies to the keys only: the two rules must keep their list order, min_size before
  // mime, in both texts.
  const Category cat{7, "category.video", std::nullopt, "#ff0000", "mp4 mkv", std::nullopt, true,
                     {{CategoryRuleKind::MinSize, "1048576"}, {CategoryRuleKind::Mime, "video/"}}};
  EXPECT_EQ(json::dump(json::to_json_value(cat)),
            R"({"builtin":true,"color":"#ff0000","dir":null,"extensions":"mp4 mkv","icon":null,"id":7,)"
            R"("name":"category.video","rules":[{"kind":"min_size","value":"1048576"},{"kind":"mime","value":"video/"}]})");
  EXPECT_EQ(json::to_json_text(cat),
            R"({"id":7,"name":"category.video","icon":null,"color":"#ff0000","extensions":"mp4 mkv","dir":null,)"
            R"("builtin":true,"rules":[{"kind":"min_size","value":"1048576"},{"kind":"mime","value":"video/"}]})");

  // With speed_limit unset, both writers must show null. The sorted text moves it to the end,
  // while the declared text keeps it in fourth place.
  const Queue q{1, "Main", 3, std::nullopt, "none", true, false};
  EXPECT_EQ(json::dump(json::to_json_value(q)),
            R"({"builtin":true,"concurrency":3,"id":1,"name":"Main","on_finish":"none","running":false,"speed_limit":null})");
  EXPECT_EQ(json::to_json_text(q),
            R"({"id":1,"name":"Main","concurrency":3,"speed_limit":null,"on_finish":"none","builtin":true,"running":false})");

  const LogEntry entry{1718000000000, LogLevel::Warn, "manager", "retrying", std::nullopt};
  EXPECT_EQ(json::to_json_text(entry),
            R"({"ts":1718000000000,"level":"warn","component":"manager","message":"retrying","download_id":null})");
  EXPECT_EQ(json::dump(json::to_json_value(entry)),
            R"({"component":"manager","download_id":null,"level":"warn","message":"retrying","ts":1718000000000})");

  // The unset fourth and sixth members surround the ffmpeg version, so a value that slipped to a
  // neighbouring member would show up in the text.
  const SystemInfo info{"1.0.8", "linux", "/home/u/.local/share/Quindel/ORVANE", std::nullopt, "6.0", std::nullopt};
  EXPECT_EQ(json::dump(json::to_json_value(info)),
            R"({"data_dir":"/home/u/.local/share/Quindel/ORVANE","ffmpeg":"6.0","os":"linux","ui_ready_at":null,)"
            R"("version":"1.0.8","ytdlp":null})");

  // The outer numbers differ from the list length: pages is 2 with a single file. The file has no
  // size, and its members are sorted separately from those of the outer record.
  const GrabResults grab{2, {{"https://a.test/x.zip", "x.zip", "zip", std::nullopt, "https://a.test/"}}, false};
  EXPECT_EQ(json::dump(json::to_json_value(grab)),
            R"({"done":false,"files":[{"ext":"zip","name":"x.zip","page":"https://a.test/","size":null,)"
            R"("url":"https://a.test/x.zip"}],"pages":2})");

  // The total of 12 stands beside one item, so it must be written as given and not taken from the
  // list length. The row inside the page must have the same bytes as the download dumped alone.
  ListResult page{{sample_download()}, 12};
  EXPECT_EQ(json::dump(json::to_json_value(page)), std::string(R"({"items":[)") + kEmptyDownloadSorted + R"(],"total":12})");
  auto back = json::read_record<ListResult>(json::to_json_value(page));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, page);
  // An empty items list does not imply a total of 0; the reader still demands the member.
  EXPECT_EQ(json::read_record<ListResult>(*json::parse(R"({"items":[]})")).error().message, "missing field `total`");
}

// A page is written straight to text: its bytes must be the value writer's for every shape of row.
TEST(Records, ValueTextIsTheValueWritersBytes) {
  auto unicode = every_field_download();
  unicode.filename = "\u65e5\u672c\u8a9e \u00e9t\u00e9 \U0001F600.iso";
  unicode.dir = "/home/\u00fc/\"q\"\\";
  // JSON requires escapes for characters below 0x20, but not for 0x7f, so the boundary is tested
  // from both sides.
  unicode.description = "ctl \x01\x1f\x7f\t end";
  // 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that the space does not
  // complete. Whatever one writer makes of these bytes, the other must do the same.
  unicode.error_message = "bad \xff\xc3 bytes";
  unicode.mirrors = {"", "https://\u00e9.test/\u00e9"};
  auto negative = every_field_download();
  // Puts the signed members at their lowest and highest values, including the lowest 32-bit
  // priority, which the full record leaves at 2.
  negative.priority = std::numeric_limits<std::int32_t>::min();
  negative.added_at = std::numeric_limits<std::int64_t>::min();
  negative.completed_at = std::numeric_limits<std::int64_t>::max();
  negative.connections = 0;
  for (const auto& d : {sample_download(), every_field_download(), unicode, negative}) {
    SCOPED_TRACE(json::dump(json::to_json_value(d)));
    // The expected side is another writer and not a literal, so this proves agreement only; the
    // literals in the earlier tests are what fix the bytes themselves.
    EXPECT_EQ(json::to_value_text(d), json::dump(json::to_json_value(d)));
  }
  // A default page covers the empty list, and four rows bring in the separators between items.
  for (const auto& page : {ListResult{}, ListResult{{sample_download(), every_field_download(), unicode, negative}, 20000}}) {
    EXPECT_EQ(json::to_value_text(page), json::dump(json::to_json_value(page)));
  }

  // A negative id, an empty text and a regex whose single backslash must be doubled in JSON are
  // combined in one record.
  const Category cat{-7, "\u00e9", std::nullopt, "#ff0000", "", "/d", true,
                     {{CategoryRuleKind::NameRegex, "^a\\.b$"}, {CategoryRuleKind::Mime, "video/"}}};
  EXPECT_EQ(json::to_value_text(cat), json::dump(json::to_json_value(cat)));
  // This queue has a speed limit of 0, where the literal test leaves it unset, so both forms of
  // the optional are covered.
  const Queue q{1, "Main", 3, 0, "none", true, false};
  EXPECT_EQ(json::to_value_text(q), json::dump(json::to_json_value(q)));
  const LogEntry entry{0, LogLevel::Debug, "", "\n", "id"};
  EXPECT_EQ(json::to_value_text(entry), json::dump(json::to_json_value(entry)));
  const SystemInfo info{"1.0.8", "linux", "/d\u00e9", "2024.1", std::nullopt, 5};
  EXPECT_EQ(json::to_value_text(info), json::dump(json::to_json_value(info)));
  // One file has a size and the other does not, so the number and the null form occur in the same
  // list.
  const GrabResults grab{2, {{"u", "n", "e", 1, "p"}, {"", "", "", std::nullopt, ""}}, true};
  EXPECT_EQ(json::to_value_text(grab), json::dump(json::to_json_value(grab)));
}

TEST(Records, CategoryAndQueueReaders) {
  // icon, color and dir are missing and may be. extensions is empty here yet required, as the next
  // check shows by leaving it out.
  auto c = json::read_record<Category>(*json::parse(R"({"id":1,"name":"n","extensions":"","builtin":false,"rules":[]})"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_FALSE(c->icon);
  EXPECT_EQ(json::read_record<Category>(*json::parse(R"({"id":1,"name":"n","builtin":false,"rules":[]})")).error().message,
            "missing field `extensions`");
  auto q = json::read_record<Queue>(*json::parse(R"({"id":1,"name":"n","concurrency":2,"on_finish":"quit","builtin":false,"running":true})"));
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_FALSE(q->speed_limit);
  // The entry also lacks download_id, but that member is optional, so the unknown level is what
  // gets reported.
  EXPECT_EQ(json::read_record<LogEntry>(*json::parse(R"({"ts":1,"level":"trace","component":"c","message":"m"})")).error().message,
            "unknown variant `trace`, expected one of `error`, `warn`, `info`, `debug`");
}

}  // namespace
}  // namespace orvane::proto
