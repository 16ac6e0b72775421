/*
 * Describes export and import requests as JSON records. The structs hold the values, the EnumNames
 * tables give each enumerator its text, and the RecordSpec tables tie each member to a key. The
 * enum tables stand before the record specs because an explicit specialization has to be declared
 * before a use that would instantiate it. A new member or enumerator therefore needs an entry in
 * the second half as well.
 */
#pragma once
// The parameters of the import of download lists and of the export of downloads and settings.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "proto/enum_count.hpp"

namespace orvane::proto {

enum class ImportFormat : std::uint8_t { Auto, Txt, Csv, Json, Ef2, Aria2, Idm };

struct ImportParams {
  std::string path;
  ImportFormat format = ImportFormat::Auto;
};

enum class ExportFormat : std::uint8_t { Txt, Csv, Json };
enum class ExportWhat : std::uint8_t { Downloads, Settings };

struct ExportParams {
  std::string path;
  ExportFormat format = ExportFormat::Txt;
  ExportWhat what = ExportWhat::Downloads;
  // An absent list and an empty list are different values here.
  std::optional<std::vector<std::string>> ids;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct EnumNames<proto::ImportFormat> {
  // Names stand in enumerator order: Ef2 has the value 4, and names[4] is "ef2".
  static constexpr std::array<std::string_view, 7> names{"auto", "txt", "csv", "json", "ef2", "aria2", "idm"};
};
static_assert(proto::names_every_enumerator<proto::ImportFormat>(EnumNames<proto::ImportFormat>::names));

template <>
struct EnumNames<proto::ExportFormat> {
  static constexpr std::array<std::string_view, 3> names{"txt", "csv", "json"};
};
static_assert(proto::names_every_enumerator<proto::ExportFormat>(EnumNames<proto::ExportFormat>::names));

template <>
struct EnumNames<proto::ExportWhat> {
  static constexpr std::array<std::string_view, 2> names{"downloads", "settings"};
};
static_assert(proto::names_every_enumerator<proto::ExportWhat>(EnumNames<proto::ExportWhat>::names));

template <>
struct RecordSpec<proto::ImportParams> {
  using P = proto::ImportParams;
  static constexpr std::string_view name = "ImportParams";
  static const auto& fields() {
    // The Auto initializer serves C++ code that builds the record; the key itself is required.
    static const auto f = std::tuple{required<&P::path>("path"), required<&P::format>("format")};
    return f;
  }
};

template <>
struct RecordSpec<proto::ExportParams> {
  using P = proto::ExportParams;
  static constexpr std::string_view name = "ExportParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::path>("path"), required<&P::format>("format"),
                                     required<&P::what>("what"), optional<&P::ids>("ids")};
    return f;
  }
};

}  // namespace orvane::json
