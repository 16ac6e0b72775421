/*
 * Stores download categories and their rules in SQLite and picks the category for a download.
 * list_categories joins both tables into one memoized list, and the match functions work on that
 * list: rules first, then file extensions, then the built-in fallback. Saving checks and
 * normalises its input before the transaction starts, then writes the category and its whole rule
 * set inside it. Matching is forgiving where saving is strict: a stored rule whose value does not
 * parse just fails to match.
 */
#include "core/categories/categories.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include <re2/re2.h>
#include <sqlite3.h>

#include "base/decimal.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/db/downloads.hpp"
#include "core/db/rows.hpp"
#include "core/db/table_memo.hpp"
#include "core/db/transaction.hpp"

namespace orvane::core {
namespace {

using proto::CategoryRuleKind;
using proto::EngineError;
using proto::Result;

// One MiB for each compiled pattern. RE2 reports a pattern whose program needs more as not ok, so
// such a rule is refused on saving.
constexpr int64_t kRegexMaxMem = 1 << 20;

// Splits at Unicode white space and at the extra separator bytes; empty tokens are dropped.
template <class F>
void split_tokens(std::string_view text, std::string_view extra, F&& each) {
  // `start` marks the current token and `i` scans ahead. For "zip, rar" with "," as extra
  // separator, the comma at 3 emits "zip", the space at 4 finds an empty token and emits nothing,
  // and the end of the text emits "rar". `sep` can exceed 1 because white space may take several
  // bytes.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t sep = 0;
    if (extra.find(text[i]) != std::string_view::npos) {
      sep = 1;
    } else {
      // trim_start never removes invalid bytes, so stepping byte by byte is safe inside a code point.
      sep = text.size() - i - base::trim_start(text.substr(i)).size();
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    if (i > start) each(text.substr(start, i - start));
    i += sep;
    start = i;
  }
  if (start < text.size()) each(text.substr(start));
}

// Blank text becomes none, so an optional column holds either NULL or trimmed text.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = base::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Returns null for a pattern RE2 rejects, which serves both validation and matching. Logging is
// off because patterns are user input and a bad one is an ordinary result. Nothing is cached, so
// each call compiles anew.
std::unique_ptr<RE2> compile_pattern(std::string_view pattern) {
  RE2::Options options;
  options.set_max_mem(kRegexMaxMem);
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

bool valid_rule_value(CategoryRuleKind kind, std::string_view v) {
  switch (kind) {
    case CategoryRuleKind::Domain: {
      if (v.empty()) return false;
      // One leading "*." is allowed and must be followed by something: "*.example.com" passes,
      // "*." does not. A star anywhere else fails the character check below.
      if (v.starts_with("*.")) {
        v.remove_prefix(2);
        if (v.empty()) return false;
      }
      for (char c : v) {
        if (!is_domain_char(c)) return false;
      }
      return true;
    }
    case CategoryRuleKind::NameRegex:
      return compile_pattern(v) != nullptr;
    case CategoryRuleKind::MinSize:
    case CategoryRuleKind::MaxSize:
      return base::parse_decimal(v).has_value();
    case CategoryRuleKind::Mime: {
      auto slash = v.find('/');
      return slash != std::string_view::npos && slash > 0 && slash + 1 < v.size();
    }
  }
  return false;
}

Result<void> bind_optional_text(Statement& st, int index, const std::optional<std::string>& text) {
  return text ? st.bind_text(index, *text) : st.bind_null(index);
}

// Reads columns by position, so the indexes must follow the SELECT in read_categories. `rules`
// stays empty here and is filled in by that function.
Result<proto::Category> category_from_row(const Statement& row) {
  proto::Category c;
  auto id = row.column_int64(0);
  if (!id) return std::unexpected(id.error());
  auto name = row.column_text(1);
  if (!name) return std::unexpected(name.error());
  auto icon = row.column_optional_text(2);
  if (!icon) return std::unexpected(icon.error());
  auto color = row.column_optional_text(3);
  if (!color) return std::unexpected(color.error());
  auto extensions = row.column_text(4);
  if (!extensions) return std::unexpected(extensions.error());
  auto dir = row.column_optional_text(5);
  if (!dir) return std::unexpected(dir.error());
  auto builtin = row.column_int64(6);
  if (!builtin) return std::unexpected(builtin.error());
  c.id = *id;
  c.name = std::move(*name);
  c.icon = std::move(*icon);
  c.color = std::move(*color);
  c.extensions = std::move(*extensions);
  c.dir = std::move(*dir);
  c.builtin = *builtin != 0;
  return c;
}

Result<std::map<std::int64_t, std::vector<proto::CategoryRule>>> load_category_rules(Database& db) {
  // `sort` holds each rule's place in the saved list, so every vector comes back in the order the
  // user gave; `id` settles ties.
  auto st = db.prepare("SELECT category_id, type, value FROM category_rules ORDER BY category_id, sort, id");
  if (!st) return std::unexpected(st.error());
  std::map<std::int64_t, std::vector<proto::CategoryRule>> rules;
  auto done = for_each_row(*st, [&](const Statement& row) -> Result<void> {
    auto id = row.column_int64(0);
    if (!id) return std::unexpected(id.error());
    auto type = row.column_text(1);
    if (!type) return std::unexpected(type.error());
    auto value = row.column_text(2);
    if (!value) return std::unexpected(value.error());
    // Unknown types come from outside the save path; they are skipped, not fatal.
    auto kind = json::enum_parse<CategoryRuleKind>(*type);
    if (kind) rules[*id].push_back(proto::CategoryRule{*kind, std::move(*value)});
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return rules;
}

// Tells whether one rule applies. `host` must already be in lower case, as host_of returns it,
// because only the rule's value is lowered here. When the size or MIME type is unknown, a rule
// that needs it does not match.
bool rule_matches(const proto::CategoryRule& rule, std::string_view host, std::string_view filename,
                  std::optional<std::uint64_t> size, std::optional<std::string_view> mime) {
  const auto value = base::trim(rule.value);
  switch (rule.kind) {
    case CategoryRuleKind::Domain: {
      const auto v = base::ascii_lower(value);
      if (v.empty()) return false;
      // Dropping the star leaves ".example.com", so "a.example.com" matches but "example.com" does
      // not. The plain form below matches both, and the dot it adds keeps "notexample.com" out.
      if (v.size() >= 2 && v.starts_with("*.")) return host.ends_with(v.substr(1));
      return host == v || host.ends_with("." + v);
    }
    case CategoryRuleKind::NameRegex: {
      auto re = compile_pattern(value);
      // PartialMatch finds the pattern anywhere in the name, so a rule that means the whole name
      // needs its own ^ and $.
      return re && RE2::PartialMatch(re2::StringPiece(filename.data(), filename.size()), *re);
    }
    case CategoryRuleKind::MinSize: {
      auto n = base::parse_decimal(value);
      // Both size limits are inclusive: a limit of 100 matches a size of exactly 100, as minimum
      // and as maximum.
      return n && size && *size >= *n;
    }
    case CategoryRuleKind::MaxSize: {
      auto n = base::parse_decimal(value);
      return n && size && *size <= *n;
    }
    case CategoryRuleKind::Mime: {
      if (!mime) return false;
      // Parameters are cut off first, so "Text/HTML; charset=utf-8" is compared as "text/html".
      // Without a semicolon the whole text is kept.
      const auto d = base::ascii_lower(base::trim(mime->substr(0, mime->find(';'))));
      const auto v = base::ascii_lower(value);
      if (v.size() > 1 && v.ends_with("/*")) {
        return std::string_view(d).substr(0, d.find('/')) == std::string_view(v).substr(0, v.size() - 2);
      }
      return d == v;
    }
  }
  return false;
}

// An address that does not parse gives an empty host, which no domain rule matches.
std::string host_of(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return {};
  return base::ascii_lower(parsed->hostname());
}

// Takes the text after the last dot: "a.tar.gz" gives "gz" and "name." gives an empty string,
// which match_category_rules treats as no extension.
std::string extension_of(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ascii_lower(filename.substr(dot + 1));
}

}  // namespace

// Produces the stored form, lower-case tokens joined by single spaces: ".ZIP, rar;;7z" becomes
// "zip rar 7z". match_category_rules relies on it, since it splits at white space only and
// compares tokens exactly. Duplicates are kept.
std::string normalize_extensions(std::string_view text) {
  std::string out;
  split_tokens(text, ",;", [&](std::string_view token) {
    while (!token.empty() && token.front() == '.') token.remove_prefix(1);
    // A token made only of dots is empty by now and is dropped.
    if (token.empty()) return;
    if (!out.empty()) out += ' ';
    out += base::ascii_lower(token);
  });
  return out;
}

Result<void> check_category_rule(const proto::CategoryRule& rule) {
  if (!valid_rule_value(rule.kind, base::trim(rule.value))) return std::unexpected(EngineError::invalid_rule(rule.value));
  return {};
}

bool is_absolute_category_dir(std::string_view dir) { return std::filesystem::path(dir).is_absolute(); }

namespace {

Result<std::vector<proto::Category>> read_categories(Database& db) {
  auto rules = load_category_rules(db);
  if (!rules) return std::unexpected(rules.error());
  auto st = db.prepare("SELECT id,name,icon,color,extensions,dir,builtin FROM categories ORDER BY sort, id");
  if (!st) return std::unexpected(st.error());
  auto out = read_rows(*st, category_from_row);
  if (!out) return out;
  for (auto& c : *out) {
    // Category ids are unique, so each rule list is moved out once; a category without rules keeps
    // its empty vector.
    if (auto it = rules->find(c.id); it != rules->end()) c.rules = std::move(it->second);
  }
  return out;
}

}  // namespace

// Read for every probe and add: kept until a category or rule changes.
Result<std::vector<proto::Category>> list_categories(Database& db) {
  // The table list names what read_categories selects from. If that query starts to use another
  // table, add it here too, or the memo may outlive a change.
  return read_memoized<std::vector<proto::Category>>(db, "categories", {"categories", "category_rules"},
                                                     read_categories);
}

Result<std::int64_t> save_category(Database& db, const proto::CategorySaveParams& params) {
  // The mode is derived from the id, so the check that the two agree cannot fail on this path.
  return save_category(db, params, params.id ? CategorySave::Update : CategorySave::Create);
}

// Creates or updates a category and returns its id. Whatever can be checked without the database
// comes first, so bad input is refused before a transaction opens. The rules in `params` replace
// the stored ones entirely.
Result<std::int64_t> save_category(Database& db, const proto::CategorySaveParams& params, CategorySave mode) {
  const std::string name(base::trim(params.name));
  if (name.empty()) return std::unexpected(EngineError::invalid("category name is empty"));
  for (const auto& rule : params.rules) {
    if (auto ok = check_category_rule(rule); !ok) return std::unexpected(ok.error());
  }
  const std::string extensions = normalize_extensions(params.extensions);
  const auto icon = trimmed_or_none(params.icon);
  const auto color = trimmed_or_none(params.color);
  const auto dir = trimmed_or_none(params.dir);
  if (dir && !is_absolute_category_dir(*dir)) {
    return std::unexpected(EngineError::invalid("the category folder must be an absolute path"));
  }

  return Transaction::run(db, TransactionKind::Deferred, [&]() -> Result<std::int64_t> {
    const bool update = mode == CategorySave::Update;
    // Refuses an update without an id as well as a create with one.
    if (update != params.id.has_value()) {
      return std::unexpected(EngineError::invalid("category.update needs an id; category.create must not have one"));
    }
    const std::int64_t given_id = params.id.value_or(0);
    if (update) {
      const auto missing = [&] { return EngineError::not_found(std::to_string(given_id)); };
      auto st = db.prepare("SELECT name, builtin FROM categories WHERE id=?1");
      if (!st || !st->bind_int64(1, given_id)) return std::unexpected(missing());
      auto stored = read_first_row(*st, [](const Statement& row) -> Result<std::pair<std::string, bool>> {
        auto stored_name = row.column_text(0);
        auto builtin = row.column_int64(1);
        if (!stored_name || !builtin) return std::unexpected(stored_name ? builtin.error() : stored_name.error());
        return std::pair{std::move(*stored_name), *builtin != 0};
      });
      if (!stored || !*stored) return std::unexpected(missing());
      // A built-in category may change its other fields but not its name, because
      // match_category_rules finds its fallback by the name "other".
      if ((*stored)->second && (*stored)->first != name) return std::unexpected(EngineError::category_builtin());
    }

    // The id test lets an update keep its own name; a create passes 0, which SQLite does not
    // normally assign. SQLite's built-in lower() folds ASCII only, so names that differ in the
    // case of other letters count as different.
    auto dup = db.prepare("SELECT count(*) FROM categories WHERE lower(name)=lower(?1) AND id<>?2");
    if (!dup) return std::unexpected(dup.error());
    const BoundValue dup_args[] = {name, given_id};
    if (auto b = dup->bind_all(dup_args); !b) return std::unexpected(b.error());
    auto count = read_first_row(*dup, [](const Statement& row) { return row.column_int64(0); });
    if (!count) return std::unexpected(count.error());
    if (count->value_or(0) >= 1) return std::unexpected(EngineError::category_exists());

    std::int64_t id = given_id;
    {
      // A new category goes after the highest `sort` below 99, so rows at 99 or above stay last:
      // with 1, 2 and 99 present it gets 3. In a table with no row below 99 it gets 1.
      auto st = db.prepare(update ? "UPDATE categories SET name=?2, icon=?3, color=?4, extensions=?5, dir=?6 WHERE id=?1"
                                  : "INSERT INTO categories (name, icon, color, extensions, dir, sort, builtin) VALUES "
                                    "(?1,?2,?3,?4,?5,(SELECT coalesce(max(sort),0)+1 FROM categories WHERE sort < 99), 0)");
      if (!st) return std::unexpected(st.error());
      // The update uses ?1 for the id, which shifts the shared columns by one. Offsets from `base`
      // let the same binds serve both statements, so the two column lists must keep the same
      // order.
      const int base = update ? 2 : 1;
      Result<void> bound = update ? st->bind_int64(1, id) : Result<void>{};
      // Each bind runs only if the one before succeeded, so `bound` ends up with the first error.
      if (bound) bound = st->bind_text(base, name);
      if (bound) bound = bind_optional_text(*st, base + 1, icon);
      if (bound) bound = bind_optional_text(*st, base + 2, color);
      if (bound) bound = st->bind_text(base + 3, extensions);
      if (bound) bound = bind_optional_text(*st, base + 4, dir);
      if (!bound) return std::unexpected(bound.error());
      if (auto ran = st->run(); !ran) return std::unexpected(ran.error());
      // Has to be read before the rules go in, since their inserts change the last row id.
      if (!update) id = sqlite3_last_insert_rowid(db.handle());
    }

    // Stored rules are deleted and written again rather than compared, so a rule missing from
    // `params` disappears. For a new category this normally deletes nothing.
    auto clear = db.prepare("DELETE FROM category_rules WHERE category_id=?1");
    if (!clear) return std::unexpected(clear.error());
    if (auto b = clear->bind_int64(1, id); !b) return std::unexpected(b.error());
    if (auto ran = clear->run(); !ran) return std::unexpected(ran.error());

    auto insert = db.prepare("INSERT INTO category_rules (category_id, type, value, sort) VALUES (?1,?2,?3,?4)");
    if (!insert) return std::unexpected(insert.error());
    for (std::size_t n = 0; n < params.rules.size(); ++n) {
      const auto& rule = params.rules[n];
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must come before bind_all.
      insert->reset();
      // The loop index becomes `sort`, which is how load_category_rules restores the order. The
      // value is stored trimmed, the form check_category_rule tested.
      const BoundValue args[] = {id, std::string(json::enum_text(rule.kind)), std::string(base::trim(rule.value)),
                                 static_cast<std::int64_t>(n)};
      if (auto b = insert->bind_all(args); !b) return std::unexpected(b.error());
      if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
    }
    return id;
  });
}

Result<void> delete_category(Database& db, std::int64_t id) {
  return Transaction::run(db, TransactionKind::Deferred, [&]() -> Result<void> {
    const auto missing = [&] { return EngineError::not_found(std::to_string(id)); };
    {
      auto st = db.prepare("SELECT builtin FROM categories WHERE id=?1");
      if (!st || !st->bind_int64(1, id)) return std::unexpected(missing());
      auto builtin = read_first_row(*st, [](const Statement& row) { return row.column_int64(0); });
      if (!builtin || !*builtin) return std::unexpected(missing());
      // Built-in categories cannot be deleted, which keeps the "other" fallback in place.
      if (**builtin != 0) return std::unexpected(EngineError::category_builtin());
    }
    // Downloads are moved before the row goes, so none is left pointing at a deleted category.
    if (auto moved = move_category_downloads_to_other(db, id); !moved) return moved;
    auto st = db.prepare("DELETE FROM categories WHERE id=?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_int64(1, id); !b) return std::unexpected(b.error());
    return st->run();
  });
}

// Tries every rule of every category before looking at extensions, so a rule in a later category
// beats an extension in an earlier one. If A lists "zip" and B, further down, has the domain rule
// "example.com", then "a.zip" from example.com goes to B. Within each pass the first hit in list
// order wins. None is returned only when there is no built-in "other" either.
std::optional<std::int64_t> match_category_rules(const std::vector<proto::Category>& categories, std::string_view url,
                                                 std::string_view filename, std::optional<std::uint64_t> size,
                                                 std::optional<std::string_view> mime) {
  const std::string host = host_of(url);
  for (const auto& c : categories) {
    for (const auto& rule : c.rules) {
      if (rule_matches(rule, host, filename, size, mime)) return c.id;
    }
  }
  if (const std::string ext = extension_of(filename); !ext.empty()) {
    for (const auto& c : categories) {
      bool found = false;
      // split_tokens cannot stop early, so `found` keeps an earlier hit while the remaining tokens
      // pass.
      split_tokens(c.extensions, {}, [&](std::string_view token) { found = found || token == ext; });
      if (found) return c.id;
    }
  }
  for (const auto& c : categories) {
    if (c.builtin && c.name == "other") return c.id;
  }
  return std::nullopt;
}

std::int64_t match_category(const std::vector<proto::Category>& categories, std::string_view url,
                            std::string_view filename, std::optional<std::uint64_t> size,
                            std::optional<std::string_view> mime) {
  // Id 1 is the last resort when the list has no built-in "other", so callers get an id in every
  // case.
  return match_category_rules(categories, url, filename, size, mime).value_or(1);
}

// Works on the memoized list, so repeated calls need not read the tables again; the only error it
// returns comes from loading that list.
Result<std::int64_t> match_category(Database& db, std::string_view url, std::string_view filename,
                                    std::optional<std::uint64_t> size, std::optional<std::string_view> mime) {
  auto categories = list_categories(db);
  if (!categories) return std::unexpected(categories.error());
  return match_category(*categories, url, filename, size, mime);
}

}  // namespace orvane::core
