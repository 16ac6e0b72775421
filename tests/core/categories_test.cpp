/*
 * Tests the category layer from pure helpers up to the JSON methods. Extension normalising, rule
 * checks and matching against hand-built lists run without a database; saving, deleting, listing
 * and stored-order matching run through a fixture that opens a new database for each test. The
 * saving and deleting tests compare the returned error or id and then read the tables back, so a
 * refused call that still wrote something is caught. Raw SQL sets up states such as chosen sort
 * values, unknown rule types or a missing "other" row. The last test drives the same operations
 * through JSON parameters and checks how failures are reported there.
 */
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/categories/categories.hpp"
#include "core/rpc/category_methods.hpp"
#include "core/db/database.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using proto::CategoryRule;
using proto::CategoryRuleKind;
using proto::ErrorKind;
using K = CategoryRuleKind;

using orvane::test::TempDir;

using orvane::test::j;

// GoogleTest builds a new fixture object for each TEST_F, so the tests share no rows and can count
// on the seven seeded categories, as the exact counts below do.
class CategoryDb : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against a database
  // that did not open.
  void SetUp() override {
    auto opened = open_database(dir_.path() / "orvane.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
  }

  // ASSERT macros work only in functions returning void, so the helpers that return a value throw
  // instead. GoogleTest reports the exception as a failure of the running test.
  std::vector<proto::Category> list() {
    auto l = list_categories(db_);
    if (!l) throw std::runtime_error(l.error().display());
    return *l;
  }

  // The result points into the vector passed in, so that vector must outlive it. Tests keep `cats`
  // in a local before reading through the pointer; passing a temporary is fine only for a null
  // check within the same expression.
  const proto::Category* find(const std::vector<proto::Category>& cats, std::string_view name) {
    for (const auto& c : cats)
      if (c.name == name) return &c;
    return nullptr;
  }

  // Looks the id up by exact name on each call, so tests need not assume which id a seeded row
  // received.
  std::int64_t id_of(std::string_view name) {
    auto cats = list();
    auto c = find(cats, name);
    if (!c) throw std::runtime_error("no category " + std::string(name));
    return c->id;
  }

  // Returns column 0 of the first row. A failed step and an empty result both throw, so a query
  // that matches nothing cannot pass for a zero.
  std::int64_t scalar(std::string_view sql) {
    auto st = db_.prepare(sql);
    if (!st) throw std::runtime_error(st.error().display());
    auto row = st->step();
    if (!row || !*row) throw std::runtime_error("no row");
    return st->column_int64(0).value();
  }

  // Runs SQL directly, past the checks in save_category and delete_category. Tests use it for
  // states those functions would refuse or do not offer.
  void exec(std::string_view sql) {
    auto r = db_.exec(sql);
    if (!r) throw std::runtime_error(r.error().display());
  }

  // Sets just the name and rules. With no id the result describes a new category, and a test that
  // wants an update assigns p.id itself. Being static, it can be called from a lambda that does
  // not capture `this`.
  static proto::CategorySaveParams params(std::string name, std::vector<CategoryRule> rules = {}) {
    proto::CategorySaveParams p;
    p.name = std::move(name);
    p.rules = std::move(rules);
    return p;
  }

  // Passes the mode explicitly, so setup does not depend on the default that
  // ModeFollowsIdWithoutFlag tests.
  std::int64_t create(std::string name, std::vector<CategoryRule> rules = {}) {
    auto id = save_category(db_, params(std::move(name), std::move(rules)), CategorySave::Create);
    if (!id) throw std::runtime_error(id.error().display());
    return *id;
  }

  // Members are destroyed in reverse order, so db_ goes before the directory holding its file.
  // Swapping the two would remove the directory object while the database object still exists.
  TempDir dir_;
  Database db_;
};

// ---- reading ----

TEST_F(CategoryDb, SeededCategoriesInSortOrder) {
  auto cats = list();
  std::vector<std::string> names;
  for (const auto& c : cats) {
    names.push_back(c.name);
    EXPECT_TRUE(c.builtin);
    EXPECT_TRUE(c.rules.empty());
  }
  // Comparing the whole vector pins order as well as content. "other" comes last and has an empty
  // extension list, since it is the fallback and not something matched by file type.
  EXPECT_EQ(names, (std::vector<std::string>{"video", "music", "documents", "programs", "compressed", "images", "other"}));
  EXPECT_EQ(cats.front().icon, "film");
  EXPECT_EQ(cats.back().extensions, "");
}

TEST_F(CategoryDb, UnknownRuleTypeIsSkippedAndOrderKept) {
  auto id = create("mine", {{K::Mime, "video/mp4"}, {K::Domain, "a.com"}});
  // The raw inserts reuse sort 1 and sort 0, which the two created rules already hold. Neither
  // 'Domain' with a capital nor 'wildcard' is read as a known type, so both rows are dropped and
  // the listing still succeeds with the original two in order.
  exec("INSERT INTO category_rules (category_id, type, value, sort) VALUES (" + std::to_string(id) +
       ", 'Domain', 'x.com', 1)");
  exec("INSERT INTO category_rules (category_id, type, value, sort) VALUES (" + std::to_string(id) +
       ", 'wildcard', 'x', 0)");
  auto cats = list();
  auto c = find(cats, "mine");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rules, (std::vector<CategoryRule>{{K::Mime, "video/mp4"}, {K::Domain, "a.com"}}));
}

// ---- normalising and checking ----

TEST(CategoryExtensions, NormaliseTable) {
  struct Case {
    std::string_view in, out;
  };
  // Blanks, commas and semicolons separate entries, and leading dots are removed from each one:
  // "..webm" becomes "webm", and "..." leaves nothing. Dots inside an entry stay, as in "tar.gz",
  // and duplicates are kept.
  const Case cases[] = {
      {"MP4 .MKV,,avi;;..webm   ts", "mp4 mkv avi webm ts"},
      {" , ; ... \t", ""},
      {"", ""},
      {"zip zip", "zip zip"},
      {"a\xC2\xA0" "b\xE2\x80\x83" "c", "a b c"},  // no-break space, em space
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},   // only ASCII folds
      {"tar.GZ", "tar.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_extensions(c.in), c.out) << c.in;
}

TEST(CategoryRuleCheck, Table) {
  struct Case {
    K kind;
    std::string value;
    bool ok;
  };
  // Surrounding blanks are ignored, inner ones are not. A "*." prefix needs a name after it and is
  // refused further in. Sizes must fit 64 unsigned bits: 18446744073709551615 is 2^64-1 and
  // passes, one more fails. One leading plus is allowed. The nested repeat stands for 100*100*100
  // = 1,000,000 copies of "a", which is why so short a pattern is refused.
  const Case cases[] = {
      {K::Domain, "example.com", true},
      {K::Domain, "  Sub-1.Example.COM ", true},
      {K::Domain, "*.example.com", true},
      {K::Domain, "*.", false},
      {K::Domain, "*", false},
      {K::Domain, "", false},
      {K::Domain, "   ", false},
      {K::Domain, "exa mple.com", false},
      {K::Domain, "under_score.com", false},
      {K::Domain, "a.*.com", false},
      {K::NameRegex, "^video.*\\.mp4$", true},
      {K::NameRegex, "[abc", false},
      {K::NameRegex, "(a", false},
      {K::NameRegex, "(a)\\1", false},   // no back-references
      {K::NameRegex, "a(?=b)", false},   // no look-ahead
      {K::NameRegex, "((a{100}){100}){100}", false},  // over the size limit
      {K::MinSize, "1048576", true},
      {K::MinSize, "+5", true},
      {K::MaxSize, " 18446744073709551615 ", true},
      {K::MaxSize, "18446744073709551616", false},
      {K::MinSize, "-5", false},
      {K::MinSize, "+", false},
      {K::MinSize, "-", false},
      {K::MinSize, "++5", false},
      {K::MinSize, "5MB", false},
      {K::MinSize, "", false},
      {K::Mime, "video/mp4", true},
      {K::Mime, "video/*", true},
      {K::Mime, "a/b/c", true},
      {K::Mime, "video", false},
      {K::Mime, "/mp4", false},
      {K::Mime, "video/", false},
  };
  for (const auto& c : cases) {
    // The error is compared with the untouched table value, so trimming done for the check must
    // not leak into the message.
    auto r = check_category_rule({c.kind, c.value});
    EXPECT_EQ(r.has_value(), c.ok) << c.value;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRule);
      EXPECT_EQ(r.error().code(), "invalid_rule");
      EXPECT_EQ(r.error().display(), "invalid category rule: " + c.value);  // untrimmed
    }
  }
}

// Drive letters and backslash roots are refused along with plain relative names, so the answer
// depends on the text and a Windows-style absolute path does not count.
TEST(CategoryDir, OnlyPosixAbsolutePaths) {
  EXPECT_TRUE(is_absolute_category_dir("/home/me/Videos"));
  EXPECT_FALSE(is_absolute_category_dir("\\Videos"));
  EXPECT_FALSE(is_absolute_category_dir("C:Videos"));
  EXPECT_FALSE(is_absolute_category_dir("C:\\Videos"));
  EXPECT_FALSE(is_absolute_category_dir("Videos"));
}

// ---- saving ----

TEST_F(CategoryDb, SaveRefusalsTable) {
  struct Case {
    std::string_view what;
    proto::CategorySaveParams p;
    CategorySave mode;
    ErrorKind kind;
    std::string message;
  };
  // Starts from parameters that would be accepted under the unused name "fresh" and lets the
  // caller change them, so the refusal can only come from that change.
  auto with = [](auto f) {
    auto p = params("fresh");
    f(p);
    return p;
  };
  const std::int64_t video = id_of("video");
  // In "bad rule" the second and third rules are both invalid, and the message names the second:
  // checking stops at the first bad one. Its value " video " keeps its blanks, hence the two
  // spaces after the colon. "recase builtin" shows that a builtin name must match exactly, while "
  // MUSIC " collides with "music" because the duplicate check trims and ignores ASCII case.
  const Case cases[] = {
      {"blank name", params(" \t "), CategorySave::Create, ErrorKind::Invalid, "category name is empty"},
      {"bad rule", params("x", {{K::Domain, "ok.com"}, {K::Mime, " video "}, {K::Domain, "_"}}), CategorySave::Create,
       ErrorKind::InvalidRule, "invalid category rule:  video "},
      {"relative dir", with([](auto& p) { p.dir = " Videos "; }), CategorySave::Create, ErrorKind::Invalid,
       "the category folder must be an absolute path"},
      {"drive without separator", with([](auto& p) { p.dir = "C:Videos"; }), CategorySave::Create, ErrorKind::Invalid,
       "the category folder must be an absolute path"},
      {"create with id", with([](auto& p) { p.id = 3; }), CategorySave::Create, ErrorKind::Invalid,
       "category.update needs an id; category.create must not have one"},
      {"update without id", params("x"), CategorySave::Update, ErrorKind::Invalid,
       "category.update needs an id; category.create must not have one"},
      {"update missing row", with([](auto& p) { p.id = 4242; }), CategorySave::Update, ErrorKind::NotFound,
       "not found: 4242"},
      {"rename builtin", with([&](auto& p) { p.id = video; p.name = "films"; }), CategorySave::Update,
       ErrorKind::CategoryBuiltin, "builtin categories cannot be deleted or renamed"},
      {"recase builtin", with([&](auto& p) { p.id = video; p.name = "Video"; }), CategorySave::Update,
       ErrorKind::CategoryBuiltin, "builtin categories cannot be deleted or renamed"},
      {"duplicate name", params(" MUSIC "), CategorySave::Create, ErrorKind::CategoryExists,
       "a category with this name already exists"},
  };
  // The cases share one database, which works only because a refused save leaves it unchanged.
  for (const auto& c : cases) {
    auto r = save_category(db_, c.p, c.mode);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().display(), c.message) << c.what;
  }
  // Still the seven seeded rows and no rules. The "bad rule" case has a valid rule ahead of the
  // invalid one, so a save that wrote rules while checking them would leave a row here.
  EXPECT_EQ(scalar("SELECT count(*) FROM categories"), 7);
  EXPECT_EQ(scalar("SELECT count(*) FROM category_rules"), 0);
}

TEST_F(CategoryDb, CreateStoresNormalisedValues) {
  proto::CategorySaveParams p = params("  Work files ", {{K::Domain, "  Example.COM  "}, {K::MinSize, "+10"}});
  // A blank optional text is stored as absent, not as an empty string, which the nullopt check on
  // the icon below confirms.
  p.icon = "  ";
  p.color = " #ff0000 ";
  p.extensions = ".DOCX, .Xlsx;;  odt";
  p.dir = "  /srv/work ";
  auto id = save_category(db_, p, CategorySave::Create);
  ASSERT_TRUE(id) << id.error().display();
  auto cats = list();
  auto c = find(cats, "Work files");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->id, *id);
  EXPECT_EQ(c->icon, std::nullopt);
  EXPECT_EQ(c->color, "#ff0000");
  EXPECT_EQ(c->extensions, "docx xlsx odt");
  EXPECT_EQ(c->dir, "/srv/work");
  EXPECT_FALSE(c->builtin);
  // Rule values are trimmed but otherwise kept as typed: "Example.COM" keeps its capitals and
  // "+10" its plus sign. Matching must therefore fold case and parse the number itself.
  EXPECT_EQ(c->rules, (std::vector<CategoryRule>{{K::Domain, "Example.COM"}, {K::MinSize, "+10"}}));
  // Rule sort values count from 0 in the order given, so two rules end at 1.
  EXPECT_EQ(scalar("SELECT max(sort) FROM category_rules WHERE category_id=" + std::to_string(*id)), 1);
}

TEST_F(CategoryDb, NewCategoriesSortBeforeOtherUntil98) {
  auto first = create("first");
  // The six seeded categories ahead of "other" are followed by 7, which puts the new row at index
  // 6 and moves "other" to index 7.
  EXPECT_EQ(scalar("SELECT sort FROM categories WHERE id=" + std::to_string(first)), 7);
  auto cats = list();
  EXPECT_EQ(cats[6].name, "first");
  EXPECT_EQ(cats[7].name, "other");

  // Moves the highest ordinary category to 98, so the next one gets 99. The one after that also
  // gets 99 rather than 100. Both then tie with "other" and are listed after it because equal sort
  // values fall back to the smaller id.
  exec("UPDATE categories SET sort=98 WHERE id=" + std::to_string(first));
  auto a = create("after-a");
  auto b = create("after-b");
  EXPECT_EQ(scalar("SELECT sort FROM categories WHERE id=" + std::to_string(a)), 99);
  EXPECT_EQ(scalar("SELECT sort FROM categories WHERE id=" + std::to_string(b)), 99);
  cats = list();
  ASSERT_EQ(cats.size(), 10u);
  EXPECT_EQ(cats[7].name, "other");
  EXPECT_EQ(cats[8].name, "after-a");
  EXPECT_EQ(cats[9].name, "after-b");
}

TEST_F(CategoryDb, UpdateKeepsBuiltinNameAndChangesTheRest) {
  // The name has to be repeated exactly, or the builtin check would refuse the update. The
  // remaining fields are replaced as a set: those left out are cleared, not kept.
  auto p = params("video", {{K::Domain, "tube.example"}});
  p.id = id_of("video");
  p.extensions = "MP4 MOV";
  p.color = "blue";
  ASSERT_TRUE(save_category(db_, p, CategorySave::Update));
  auto cats = list();
  EXPECT_EQ(cats[0].name, "video");
  EXPECT_EQ(cats[0].extensions, "mp4 mov");
  EXPECT_EQ(cats[0].color, "blue");
  EXPECT_EQ(cats[0].icon, std::nullopt);  // not given: cleared
  EXPECT_EQ(cats[0].rules.size(), 1u);
}

TEST_F(CategoryDb, RecaseOwnNameAndEmptyRulesClear) {
  auto id = create("mine", {{K::Domain, "a.com"}, {K::Domain, "b.com"}});
  // The duplicate check must leave out the row being updated, otherwise "MINE" would collide with
  // its own "mine". The empty rule list is a real value here and removes both stored rules.
  auto p = params("MINE");
  p.id = id;
  auto r = save_category(db_, p, CategorySave::Update);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, id);
  auto cats = list();
  auto c = find(cats, "MINE");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->rules.empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM category_rules"), 0);

  // Another category's name in another case is refused on update too, and nothing changes.
  auto other = create("second", {{K::Mime, "a/b"}});
  // Sends no rules on purpose. If the update cleared the old rules before noticing the name clash
  // and did not undo it, the count below would be 0 instead of 1.
  auto q = params("mine", {});
  q.id = other;
  auto refused = save_category(db_, q, CategorySave::Update);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::CategoryExists);
  EXPECT_EQ(scalar("SELECT count(*) FROM category_rules WHERE category_id=" + std::to_string(other)), 1);
}

TEST_F(CategoryDb, ModeFollowsIdWithoutFlag) {
  // With the mode argument left out, the id decides: absent means insert, present means update.
  // The second call therefore renames the row made by the first.
  auto id = save_category(db_, params("auto"));
  ASSERT_TRUE(id);
  auto p = params("auto2");
  p.id = *id;
  ASSERT_TRUE(save_category(db_, p));
  EXPECT_NE(find(list(), "auto2"), nullptr);
}

// ---- deleting ----

TEST_F(CategoryDb, DeleteMovesDownloadsToOtherAndCascadesRules) {
  // These two rules are the only ones in the database, so counting the whole table below is enough
  // to show that they went with their category.
  auto id = create("temp", {{K::Domain, "a.com"}, {K::Mime, "a/b"}});
  exec("INSERT INTO downloads (id, url, filename, dir, state, added_at, category_id) VALUES ('d1','http://a.com/x','x','/t',"
       "'pending',0," + std::to_string(id) + ")");
  ASSERT_TRUE(delete_category(db_, id));
  EXPECT_EQ(scalar("SELECT category_id FROM downloads WHERE id='d1'"), id_of("other"));
  EXPECT_EQ(scalar("SELECT count(*) FROM category_rules"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM categories WHERE id=" + std::to_string(id)), 0);
}

TEST_F(CategoryDb, DeleteRefusals) {
  for (auto name : {"other", "video", "images"}) {
    // "other" is refused like the remaining builtins, which keeps the target for reassigned
    // downloads in place.
    auto r = delete_category(db_, id_of(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::CategoryBuiltin);
    EXPECT_EQ(r.error().display(), "builtin categories cannot be deleted or renamed");
  }
  auto missing = delete_category(db_, 777);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "not_found");
  EXPECT_EQ(missing.error().display(), "not found: 777");
  EXPECT_EQ(scalar("SELECT count(*) FROM categories"), 7);
  // The transaction was closed: a new one can begin.
  EXPECT_TRUE(db_.exec("BEGIN; COMMIT"));
}

TEST_F(CategoryDb, DeleteWithoutOtherLeavesNoCategory) {
  auto id = create("temp");
  // delete_category refuses builtins, so the row is removed by SQL. With no "other" to move to,
  // the download must end with a NULL category instead of blocking the delete or keeping an id
  // that no longer exists.
  exec("DELETE FROM categories WHERE name='other'");
  exec("INSERT INTO downloads (id, url, filename, dir, state, added_at, category_id) VALUES ('d1','u','x','/t','pending',0," +
       std::to_string(id) + ")");
  ASSERT_TRUE(delete_category(db_, id));
  EXPECT_EQ(scalar("SELECT category_id IS NULL FROM downloads WHERE id='d1'"), 1);
}

// ---- matching ----

proto::Category cat(std::int64_t id, std::string name, std::vector<CategoryRule> rules, std::string ext = "",
                    bool builtin = false) {
  // Builds a category in memory without normalising or checking it, so the match tests can hold
  // blanks, capitals and invalid rules that save_category would change or refuse.
  proto::Category c;
  c.id = id;
  c.name = std::move(name);
  c.rules = std::move(rules);
  c.extensions = std::move(ext);
  c.builtin = builtin;
  return c;
}

TEST(CategoryMatch, Table) {
  // List position sets precedence. An invalid rule is passed over without disabling its category:
  // "[broken" is followed by a working pattern, and "bad" can still match through its extensions.
  // The "RPT" entry is there to show that list entries are compared as stored and must already be
  // lower case.
  const std::vector<proto::Category> cats = {
      cat(10, "wild", {{K::Domain, " *.Wild.Example "}}),
      cat(11, "plain", {{K::Domain, "plain.example"}}),
      cat(12, "regex", {{K::NameRegex, "[broken"}, {K::NameRegex, "^Report-\\d+"}}, "RPT"),
      cat(13, "big", {{K::MinSize, "+1000"}}),
      cat(14, "small", {{K::MaxSize, " 10 "}}),
      cat(15, "vid", {{K::Mime, "VIDEO/*"}}),
      cat(16, "pdf", {{K::Mime, " application/pdf "}}),
      cat(17, "bad", {{K::MinSize, "-1"}, {K::Domain, ""}, {K::Mime, "x"}}, "mp4 mkv"),
      cat(18, "late", {}, "mp4 tar.gz gz"),
      cat(19, "other", {}, "", true),
  };
  struct Case {
    std::string_view what, url, name;
    // An empty size or mime means the value is not known, and rules of that kind then do not
    // match. Even the maximum-size rule fails on an unknown size.
    std::optional<std::uint64_t> size;
    std::optional<std::string_view> mime;
    std::int64_t want;
  };
  // "*.wild.example" covers names below the domain but not the domain itself, while a plain domain
  // covers both and needs a dot boundary, so "notplain.example" falls to 19. Size limits are
  // inclusive: 1000 meets the minimum of 1000, 10 meets the maximum of 10, and 500 meets neither.
  // A mime value is cut at ";", trimmed and case-folded first. The extension is the lower-cased
  // text after the last dot, so "a.tar.gz" is looked up as "gz" and the "tar.gz" entry plays no
  // part.
  const Case cases[] = {
      {"wildcard below", "https://a.WILD.example/x", "f.bin", {}, {}, 10},
      {"wildcard deep", "https://a.b.wild.example/x", "f.bin", {}, {}, 10},
      {"wildcard bare domain", "https://wild.example/x", "f.bin", {}, {}, 19},
      {"plain bare", "http://plain.example/", "f.bin", {}, {}, 11},
      {"plain below", "http://cdn.plain.example:8080/", "f.bin", {}, {}, 11},
      {"plain suffix without dot", "http://notplain.example/", "f.bin", {}, {}, 19},
      {"magnet has no host", "magnet:?xt=urn:btih:abc", "f.bin", {}, {}, 19},
      {"unparsable url", "not a url", "f.bin", {}, {}, 19},
      {"regex after broken one", "", "Report-12.txt", {}, {}, 12},
      {"regex unanchored at end", "", "x-Report-12.txt", {}, {}, 19},
      {"regex case-sensitive", "", "report-12.txt", {}, {}, 19},
      {"size unknown", "", "f.bin", {}, {}, 19},
      {"min size boundary", "", "f.bin", 1000, {}, 13},
      {"between sizes", "", "f.bin", 500, {}, 19},
      {"max size boundary", "", "f.bin", 10, {}, 14},
      {"mime wildcard with params", "", "f.bin", {}, "Video/MP4; codecs=x", 15},
      {"mime wildcard bare type", "", "f.bin", {}, "video", 15},
      {"mime wildcard other type", "", "f.bin", {}, "videos/mp4", 19},
      {"mime exact with blanks", "", "f.bin", {}, "Application/PDF ; charset=x", 16},
      {"mime longer subtype", "", "f.bin", {}, "application/pdfx", 19},
      {"extension upper case", "", "clip.MKV", {}, {}, 17},
      {"extension first list wins", "", "clip.mp4", {}, {}, 17},
      {"extension last dot", "", "a.tar.gz", {}, {}, 18},
      {"upper-case list entry never matches", "", "x.rpt", {}, {}, 19},
      {"dot file", "", ".gz", {}, {}, 18},
      {"trailing dot", "", "file.", {}, {}, 19},
      {"no extension", "", "README", {}, {}, 19},
      {"rules before extensions", "https://x.wild.example/", "clip.mp4", {}, {}, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_category(cats, c.url, c.name, c.size, c.mime), c.want) << c.what;
  }
}

TEST(CategoryMatch, OrderAndFallbacks) {
  // Both rules match: the earlier category in the list wins.
  const std::vector<proto::Category> both = {cat(5, "b", {{K::Domain, "x.com"}}), cat(3, "a", {{K::Domain, "x.com"}})};
  // Id 5 wins over id 3 because it stands first in the list; ids play no part at this level.
  EXPECT_EQ(match_category(both, "http://x.com/", "f", {}, {}), 5);
  // The rules-only function reports no match as nullopt. match_category has to return some id, so
  // without a builtin "other" it falls back to 1.
  EXPECT_EQ(match_category_rules({}, "http://x.com/", "f.mp4", {}, {}), std::nullopt);
  EXPECT_EQ(match_category({}, "http://x.com/", "f.mp4", {}, {}), 1);
  // "other" must be builtin.
  EXPECT_EQ(match_category({cat(9, "other", {})}, "", "f", {}, {}), 1);
}

TEST_F(CategoryDb, MatchSeededAndStoredOrder) {
  EXPECT_EQ(match_category(db_, "https://h.example/a", "Movie.MKV", {}, {}).value(), id_of("video"));
  EXPECT_EQ(match_category(db_, "https://h.example/a", "notes", {}, {}).value(), id_of("other"));
  EXPECT_EQ(match_category(db_, "https://h.example/a", "x.unknownext", {}, {}).value(), id_of("other"));
  // Equal sort: the smaller id wins.
  auto a = create("a", {{K::Domain, "h.example"}});
  auto b = create("b", {{K::Domain, "h.example"}});
  // Puts both behind the seeded "video" category. Movie.MKV still goes to `a`, which shows that
  // rules are tried across the whole list before extensions are considered at all.
  exec("UPDATE categories SET sort=50 WHERE id IN (" + std::to_string(a) + "," + std::to_string(b) + ")");
  EXPECT_EQ(match_category(db_, "https://h.example/a", "Movie.MKV", {}, {}).value(), a);
  // The probe's size can change the choice.
  auto big = create("big", {{K::MinSize, "100"}});
  // Sort 0 puts "big" ahead of `a`. With the size unknown its rule cannot match and `a` is chosen;
  // with 100 bytes the inclusive minimum is met and "big" wins.
  exec("UPDATE categories SET sort=0 WHERE id=" + std::to_string(big));
  EXPECT_EQ(match_category(db_, "https://h.example/a", "f", {}, {}).value(), a);
  EXPECT_EQ(match_category(db_, "https://h.example/a", "f", 100, {}).value(), big);
}

// ---- methods ----

TEST_F(CategoryDb, Methods) {
  auto created = rpc_category_create(db_, j(R"({"name":"Books","extensions":"EPUB","rules":[{"kind":"mime","value":"application/epub+zip"}]})"));
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE((*created)["id"].is_number_integer());
  const auto id = (*created)["id"].get<std::int64_t>();

  auto listed = rpc_category_list(db_);
  ASSERT_TRUE(listed);
  // Seven seeded rows plus the new one, which sits at index 6 because new categories are placed
  // ahead of "other".
  ASSERT_EQ(listed->size(), 8u);
  EXPECT_EQ((*listed)[6]["name"], "Books");
  EXPECT_EQ((*listed)[6]["rules"][0]["kind"], "mime");
  EXPECT_TRUE((*listed)[6]["dir"].is_null());

  // Parameters may also come as an array in field order, with null for an absent value. Rules
  // accept the same form, here as a [kind, value] pair.
  auto updated = rpc_category_update(
      db_, j(R"([)" + std::to_string(id) + R"(,"Books",null,null,"epub mobi",null,[["domain","lib.example"]]])"));
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(*updated, j(R"({"ok":true})"));

  auto deleted = rpc_category_delete(db_, j(R"({"id":)" + std::to_string(id) + "}"));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, j(R"({"ok":true})"));

  // Repeating the delete shows that the first one took effect. Engine failures share one numeric
  // code, so the reason string is what tells a caller which error it was.
  auto gone = rpc_category_delete(db_, j(R"({"id":)" + std::to_string(id) + "}"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, proto::kEngineErrorCode);
  EXPECT_EQ(gone.error().reason, "not_found");

  struct Bad {
    std::string_view params, message;
  };
  // These fail while the parameters are being decoded, so they carry the invalid-params code and
  // no reason. An array must have the full 7 elements; 2 are refused, not padded.
  const Bad bad[] = {
      {R"({"extensions":"","rules":[]})", "missing field `name`"},
      {R"({"name":"x","rules":[]})", "missing field `extensions`"},
      {R"({"name":"x","extensions":""})", "missing field `rules`"},
      {R"([null,"x"])", "invalid length 2, expected struct CategorySaveParams with 7 elements"},
  };
  for (const auto& b : bad) {
    auto r = rpc_category_create(db_, j(b.params));
    ASSERT_FALSE(r) << b.params;
    EXPECT_EQ(r.error().code, proto::kInvalidParamsCode);
    EXPECT_EQ(r.error().message, b.message);
    EXPECT_EQ(r.error().reason, std::nullopt);
  }
  auto bad_kind = rpc_category_create(db_, j(R"({"name":"x","extensions":"","rules":[{"kind":"host","value":"a"}]})"));
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().code, proto::kInvalidParamsCode);
  // Checks just the part of the message that names the rejected kind, so the wording around it can
  // change without breaking the test.
  EXPECT_NE(bad_kind.error().message.find("unknown variant `host`"), std::string::npos) << bad_kind.error().message;

  auto no_id = rpc_category_delete(db_, j("{}"));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message, "missing field `id`");

  // The parameters decode correctly and the refusal comes from the save itself, so it carries a
  // reason, unlike the decoding errors above.
  auto builtin = rpc_category_update(db_, j(R"({"id":1,"name":"films","extensions":"","rules":[]})"));
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().reason, "category_builtin");
}

}  // namespace
}  // namespace orvane::core
