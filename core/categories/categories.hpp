#pragma once
// Categories with their ordered rules: reading, saving, deleting, and the choice of a category for a
// download. The caller holds the database mutex around every function that takes a `Database`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/database.hpp"
#include "proto/error.hpp"
#include "proto/params.hpp"
#include "proto/records.hpp"

namespace orvane::core {

// Every category in display order (`sort`, then `id`), each with its rules in stored order. Rule rows
// whose type names no kind are left out.
proto::Result<std::vector<proto::Category>> list_categories(Database& db);

enum class CategorySave : std::uint8_t { Create, Update };

// Checks, then writes the category and replaces its rules in one transaction; gives its id.
// `Create` refuses an id and `Update` needs one.
proto::Result<std::int64_t> save_category(Database& db, const proto::CategorySaveParams& params, CategorySave mode);
// The mode taken from the params: update when an id is given.
proto::Result<std::int64_t> save_category(Database& db, const proto::CategorySaveParams& params);

// Moves the category's downloads to the builtin "other" and deletes it with its rules.
proto::Result<void> delete_category(Database& db, std::int64_t id);

// Lower-case tokens without leading dots, split at white space, "," and ";", joined by one blank.
std::string normalize_extensions(std::string_view text);

// Success, or `InvalidRule` carrying the value as given (untrimmed).
proto::Result<void> check_category_rule(const proto::CategoryRule& rule);

// The folder rule of a category: a POSIX absolute path.
bool is_absolute_category_dir(std::string_view dir);

// Rules first (categories in list order), then the extension lists, then the builtin "other";
// none when even that is missing. Reads nothing else.
std::optional<std::int64_t> match_category_rules(const std::vector<proto::Category>& categories, std::string_view url,
                                                 std::string_view filename, std::optional<std::uint64_t> size,
                                                 std::optional<std::string_view> mime);

// As `match_category_rules`, with id 1 when nothing is found.
std::int64_t match_category(const std::vector<proto::Category>& categories, std::string_view url,
                            std::string_view filename, std::optional<std::uint64_t> size,
                            std::optional<std::string_view> mime);

// Reads the categories afresh and matches; a failed read is the only error.
proto::Result<std::int64_t> match_category(Database& db, std::string_view url, std::string_view filename,
                                           std::optional<std::uint64_t> size, std::optional<std::string_view> mime);

}  // namespace orvane::core
