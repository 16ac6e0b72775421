/*
 * Pairs each parameter struct with a RecordSpec that lists its keys and says which may be missing.
 * A request's JSON value is read through that table into the struct, and the same table serves for
 * writing. Optional members keep "not given" apart from a given value, and the code that uses the
 * record applies the fallback noted beside the member. Settings values stay as raw JSON, which
 * needs a reader of its own for the map type.
 */
#pragma once
// Parameter records of the engine's methods, read with the record kit and written by clients.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "proto/records.hpp"

namespace orvane::proto {

struct UiOpenParams {
  std::string screen;
  json::Value payload;
};

struct DiskFreeParams {
  std::string path;
};

struct SpeedParams {
  // Reading leaves this empty when there is no value; the 0 isn't filled in here.
  std::optional<std::uint64_t> bytes_per_sec;  // none: 0, no limit
};

struct SettingsGetParams {
  std::optional<std::vector<std::string>> keys;  // none: every key
};

struct SettingsSetParams {
  // Uppercase sorts before lowercase in byte order: "B" (66) is visited before "a" (97), whatever
  // order the sender used.
  std::map<std::string, json::Value> values;  // visited in byte order of the keys
};

struct LogQueryParams {
  std::optional<LogLevel> level;  // none: every level
  std::optional<std::string> component;
  std::optional<std::string> download_id;
  std::optional<std::string> search;
  std::optional<std::uint32_t> limit;  // none: 500
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::UiOpenParams> {
  using P = proto::UiOpenParams;
  static constexpr std::string_view name = "UiOpenParams";
  static const auto& fields() {
    // `payload` may be missing, while `screen` may not; as the last field it can also be left off
    // an array.
    static const auto f = std::tuple{required<&P::screen>("screen"), defaulted<&P::payload>("payload")};
    return f;
  }
};

template <>
struct RecordSpec<proto::DiskFreeParams> {
  using P = proto::DiskFreeParams;
  static constexpr std::string_view name = "DiskFreeParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::path>("path")};
    return f;
  }
};

// A map of text to any JSON value (null included), kept unchanged.
template <>
struct ValueReader<std::map<std::string, Value>> {
  // This full specialization has to stay above the spec of SettingsSetParams, whose `values`
  // member has exactly this map type. A value that isn't an object, such as an array, is refused
  // before the loop uses keys.
  static Read<std::map<std::string, Value>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, Value> out;
    // The end hint makes insertion cheap when keys arrive in ascending order; with another order
    // the map is still sorted correctly, just more slowly. Null values are inserted like others,
    // so a key set to null stays distinct from a missing key.
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace_hint(out.end(), it.key(), it.value());
    return out;
  }
};

template <>
struct RecordSpec<proto::SpeedParams> {
  using P = proto::SpeedParams;
  static constexpr std::string_view name = "SpeedParams";
  static const auto& fields() {
    static const auto f = std::tuple{optional<&P::bytes_per_sec>("bytes_per_sec")};
    return f;
  }
};

template <>
struct RecordSpec<proto::SettingsGetParams> {
  using P = proto::SettingsGetParams;
  static constexpr std::string_view name = "SettingsGetParams";
  static const auto& fields() {
    static const auto f = std::tuple{optional<&P::keys>("keys")};
    return f;
  }
};

template <>
struct RecordSpec<proto::SettingsSetParams> {
  using P = proto::SettingsSetParams;
  static constexpr std::string_view name = "SettingsSetParams";
  static const auto& fields() {
    // The settings sit one level down: {"values":{"a":1,"b":null}} gives two map entries, and `b`
    // holds null.
    static const auto f = std::tuple{required<&P::values>("values")};
    return f;
  }
};

}  // namespace orvane::json

namespace orvane::proto {

// "category.create" (no id) and "category.update" (id).
struct CategorySaveParams {
  // Its presence is what separates the two methods, so an update sent without it looks like a
  // create.
  std::optional<std::int64_t> id;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::string extensions;
  std::optional<std::string> dir;
  std::vector<CategoryRule> rules;  // in the order the user gave
};

// An integer row id ("category.delete", "logins.delete", "grabber.projects.delete").
struct RowIdParams {
  std::int64_t id = 0;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::CategorySaveParams> {
  using P = proto::CategorySaveParams;
  static constexpr std::string_view name = "CategorySaveParams";
  static const auto& fields() {
    // `rules` is required: a category without rules has to send an empty list rather than drop the
    // key.
    static const auto f = std::tuple{
        optional<&P::id>("id"),         required<&P::name>("name"),  optional<&P::icon>("icon"),
        optional<&P::color>("color"),   required<&P::extensions>("extensions"), optional<&P::dir>("dir"),
        required<&P::rules>("rules"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::RowIdParams> {
  using P = proto::RowIdParams;
  static constexpr std::string_view name = "RowIdParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::id>("id")};
    return f;
  }
};

template <>
struct RecordSpec<proto::LogQueryParams> {
  using P = proto::LogQueryParams;
  static constexpr std::string_view name = "LogQueryParams";
  static const auto& fields() {
    // With every field optional, an empty object is a valid query that sets no filter.
    static const auto f = std::tuple{optional<&P::level>("level"), optional<&P::component>("component"),
                                     optional<&P::download_id>("download_id"), optional<&P::search>("search"),
                                     optional<&P::limit>("limit")};
    return f;
  }
};

}  // namespace orvane::json
