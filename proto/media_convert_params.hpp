/*
 * Defines two small request records and the tables that map their members to JSON keys.
 */
#pragma once
// Parameter records of "media.report" and "media.convert".

#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.hpp"
#include "proto/records.hpp"

namespace orvane::proto {

struct MediaReportParams {
  std::string url;
  // The initializer applies to records built in C++; the spec below makes the key required, so
  // JSON has to state the kind.
  DownloadKind kind = DownloadKind::Http;
  std::optional<std::string> title;
  std::optional<std::string> page_url;
};

struct ConvertParams {
  std::string id;
  // A plain string without a name table, so reading the record doesn't limit it to these two
  // words.
  std::string to;  // "mp4" or "compress"
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::MediaReportParams> {
  using P = proto::MediaReportParams;
  static constexpr std::string_view name = "MediaReportParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::url>("url"), required<&P::kind>("kind"),
                                     optional<&P::title>("title"), optional<&P::page_url>("page_url")};
    return f;
  }
};

template <>
struct RecordSpec<proto::ConvertParams> {
  using P = proto::ConvertParams;
  static constexpr std::string_view name = "ConvertParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::id>("id"), required<&P::to>("to")};
    return f;
  }
};

}  // namespace orvane::json
