/*
 * Defines the parameter and answer records of the download methods, each a plain struct paired
 * with a `RecordSpec` that lists its JSON fields. The structs hold data only: whether a key is
 * required, optional or defaulted is decided in the spec, not by the member's initialiser. A new
 * member therefore needs both its declaration and its entry in `fields()`. Limits across fields
 * are not expressed here and fall to the code that handles the method.
 */
#pragma once
// Parameter records of the download methods besides `AddParams` (proto/add_params.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "proto/add_params.hpp"
#include "proto/records.hpp"

namespace orvane::proto {

struct AddBatchParams {
  // Each item is a full AddParams, so items in one batch can differ in folder, queue or headers.
  std::vector<AddParams> items;
};

struct IdParams {
  std::string id;
};

struct IdsParams {
  std::vector<std::string> ids;
};

struct RemoveParams {
  std::vector<std::string> ids;
  // False unless the request says otherwise, so a removal that does not mention files does not ask
  // for their deletion.
  bool delete_files = false;
};

// Apart from `id`, none means the request carries no value for that setting, which differs from a
// value of 0, false or an empty string.
struct UpdateParams {
  std::string id;
  std::optional<std::string> filename{};
  std::optional<std::string> dir{};
  std::optional<std::uint32_t> connections{};
  std::optional<std::uint64_t> speed_limit{};
  std::optional<std::int32_t> priority{};
  std::optional<std::string> description{};
  std::optional<std::int64_t> queue_id{};
  std::optional<std::int64_t> category_id{};
  std::optional<bool> sync{};
};

struct RefreshLinkParams {
  std::string id;
  std::string new_url;
  std::optional<std::string> cookies;
};

struct ProbeParams {
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
};

struct MoveParams {
  std::vector<std::string> ids;
  // These zeros matter only to records built in code; in JSON both keys are required.
  std::int64_t queue_id = 0;
  std::uint32_t position = 0;
};

struct VerifyParams {
  std::string id;
  std::optional<std::string> algo;
  // Without it the answer's `ok` is none, and the caller gets the computed `hash` alone.
  std::optional<std::string> expected;
};

// No field is required, so a record may hold neither `url` nor `xml`; code that uses it has to
// check which one is there.
struct MetalinkParams {
  std::optional<std::string> url;
  std::optional<std::string> xml;
  std::optional<std::string> dir;
  std::optional<bool> start;
};

// One segment of a download's resume state, as "download.segments" answers it.
struct SegmentProgress {
  // With an inclusive `end` the length is end - start + 1: 0 to 1023 covers 1024 positions. Equal
  // bounds mean a length of one, so an empty segment cannot be expressed.
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t done = 0;
  bool operator==(const SegmentProgress&) const = default;
};

// The answer of "download.probe".
struct ProbeAnswer {
  std::string final_url;
  std::string filename;
  // None when the size is not known, which is not the same as an empty file of size 0.
  std::optional<std::uint64_t> size;
  bool resumable = false;
  std::optional<std::string> mime;
};

// The answer of "download.verify"; `ok` is none without an expected digest.
struct ChecksumResult {
  std::string algo;
  std::string hash;
  // Test for a value before reading the outcome: the optional itself is true even when it holds
  // false, a digest that did not match.
  std::optional<bool> ok;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::AddBatchParams> {
  using P = proto::AddBatchParams;
  // `decode` puts this name into its type errors, as in "struct AddBatchParams".
  static constexpr std::string_view name = "AddBatchParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::items>("items")};
    return f;
  }
};

template <>
struct RecordSpec<proto::IdParams> {
  using P = proto::IdParams;
  static constexpr std::string_view name = "IdParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::id>("id")};
    return f;
  }
};

template <>
struct RecordSpec<proto::IdsParams> {
  using P = proto::IdsParams;
  static constexpr std::string_view name = "IdsParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::ids>("ids")};
    return f;
  }
};

template <>
struct RecordSpec<proto::RemoveParams> {
  using P = proto::RemoveParams;
  static constexpr std::string_view name = "RemoveParams";
  static const auto& fields() {
    // The fallback repeats the member's initialiser. Keep the two equal, or a record built in code
    // and one read from JSON would differ.
    static const auto f = std::tuple{required<&P::ids>("ids"), defaulted<&P::delete_files>("delete_files", false)};
    return f;
  }
};

template <>
struct RecordSpec<proto::UpdateParams> {
  using P = proto::UpdateParams;
  static constexpr std::string_view name = "UpdateParams";
  static const auto& fields() {
    // Records can also come as arrays, which carry no keys, so this order is part of the format:
    // inserting an entry in the middle would shift the values after it.
    static const auto f = std::tuple{
        required<&P::id>("id"),
        optional<&P::filename>("filename"),
        optional<&P::dir>("dir"),
        optional<&P::connections>("connections"),
        optional<&P::speed_limit>("speed_limit"),
        optional<&P::priority>("priority"),
        optional<&P::description>("description"),
        optional<&P::queue_id>("queue_id"),
        optional<&P::category_id>("category_id"),
        optional<&P::sync>("sync"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::RefreshLinkParams> {
  using P = proto::RefreshLinkParams;
  static constexpr std::string_view name = "RefreshLinkParams";
  static const auto& fields() {
    // `cookies` may be left out of the array form as well.
    static const auto f = std::tuple{required<&P::id>("id"), required<&P::new_url>("new_url"),
                                     defaulted<&P::cookies>("cookies")};
    return f;
  }
};

template <>
struct RecordSpec<proto::ProbeParams> {
  using P = proto::ProbeParams;
  static constexpr std::string_view name = "ProbeParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::url>("url"), optional<&P::headers>("headers")};
    return f;
  }
};

template <>
struct RecordSpec<proto::MoveParams> {
  using P = proto::MoveParams;
  static constexpr std::string_view name = "MoveParams";
  static const auto& fields() {
    // All three are required, so a move without a position is refused and not taken as position 0.
    static const auto f =
        std::tuple{required<&P::ids>("ids"), required<&P::queue_id>("queue_id"), required<&P::position>("position")};
    return f;
  }
};

template <>
struct RecordSpec<proto::VerifyParams> {
  using P = proto::VerifyParams;
  static constexpr std::string_view name = "VerifyParams";
  static const auto& fields() {
    static const auto f =
        std::tuple{required<&P::id>("id"), optional<&P::algo>("algo"), optional<&P::expected>("expected")};
    return f;
  }
};

template <>
struct RecordSpec<proto::MetalinkParams> {
  using P = proto::MetalinkParams;
  static constexpr std::string_view name = "MetalinkParams";
  static const auto& fields() {
    static const auto f = std::tuple{optional<&P::url>("url"), optional<&P::xml>("xml"), optional<&P::dir>("dir"),
                                     optional<&P::start>("start")};
    return f;
  }
};

template <>
struct RecordSpec<proto::SegmentProgress> {
  using P = proto::SegmentProgress;
  static constexpr std::string_view name = "SegmentProgress";
  static const auto& fields() {
    // In the array form [0, 1023, 512] sets `start` 0, `end` 1023 and `done` 512.
    static const auto f = std::tuple{required<&P::start>("start"), required<&P::end>("end"), required<&P::done>("done")};
    return f;
  }
};

template <>
struct RecordSpec<proto::ProbeAnswer> {
  using P = proto::ProbeAnswer;
  // Differs from the C++ type's name: decoding null as a ProbeAnswer reports that "struct
  // ProbeResult" was expected.
  static constexpr std::string_view name = "ProbeResult";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::final_url>("final_url"), required<&P::filename>("filename"),
                                     optional<&P::size>("size"), required<&P::resumable>("resumable"),
                                     optional<&P::mime>("mime")};
    return f;
  }
};

template <>
struct RecordSpec<proto::ChecksumResult> {
  using P = proto::ChecksumResult;
  static constexpr std::string_view name = "ChecksumResult";
  static const auto& fields() {
    // `algo` and `hash` are required in an answer; only `ok` may be without a value.
    static const auto f =
        std::tuple{required<&P::algo>("algo"), required<&P::hash>("hash"), optional<&P::ok>("ok")};
    return f;
  }
};

}  // namespace orvane::json
