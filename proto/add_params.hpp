/*
 * Defines the record of an add request and the table that ties each member to its JSON key. The
 * JSON reader and writer work from that table alone, so a new member needs an entry in `fields()`
 * as well. Only `url` is required; the others are optional.
 */
#pragma once
// The parameters of "download.add", as the clients write them: every key present, null without
// a value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "proto/records.hpp"

namespace orvane::proto {

struct AddParams {
  std::string url;
  std::optional<std::string> filename;
  std::optional<std::string> dir;
  std::optional<std::int64_t> category;
  std::optional<std::int64_t> queue;
  // None and false differ here: none means the client said nothing about starting.
  std::optional<bool> start;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> cookies;
  std::optional<std::string> referer;
  std::optional<std::uint32_t> connections;
  std::optional<std::uint64_t> speed_limit;
  std::optional<std::string> description;
  std::optional<bool> confirm;
  std::optional<std::string> checksum;  // "sha256:<hex>"
  std::optional<DownloadKind> kind;
  std::optional<std::string> post_data;
  std::optional<std::string> proxy;
  std::optional<std::string> post_type;
  std::optional<std::vector<std::string>> mirrors;

  // Compares member by member; an optional that is none does not equal one holding an empty string
  // or 0.
  bool operator==(const AddParams&) const = default;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::AddParams> {
  using P = proto::AddParams;
  static constexpr std::string_view name = "AddParams";
  static const auto& fields() {
    // Built once, on the first call, and shared by reference. The strings are the wire names:
    // renaming a member leaves the protocol alone, changing a string does not.
    static const auto f = std::tuple{
        required<&P::url>("url"),
        optional<&P::filename>("filename"),
        optional<&P::dir>("dir"),
        optional<&P::category>("category"),
        optional<&P::queue>("queue"),
        optional<&P::start>("start"),
        optional<&P::headers>("headers"),
        optional<&P::cookies>("cookies"),
        optional<&P::referer>("referer"),
        optional<&P::connections>("connections"),
        optional<&P::speed_limit>("speed_limit"),
        optional<&P::description>("description"),
        optional<&P::confirm>("confirm"),
        optional<&P::checksum>("checksum"),
        optional<&P::kind>("kind"),
        optional<&P::post_data>("post_data"),
        optional<&P::proxy>("proxy"),
        optional<&P::post_type>("post_type"),
        optional<&P::mirrors>("mirrors"),
    };
    return f;
  }
};

}  // namespace orvane::json
