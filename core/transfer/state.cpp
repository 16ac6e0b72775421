/*
 * Turns a ResumeState into JSON text and back, and keeps it in a file. The two RecordSpec tables
 * name the stored keys and say which of them must be present. Reading goes from the file through
 * the JSON parser and the record reader to tiles, and a failure at any of these steps gives
 * nullopt, which run_segmented treats as having nothing to resume.
 */
#include "core/transfer/state.hpp"

#include <algorithm>
#include <tuple>

#include "base/json/json.hpp"
#include "base/json/read.hpp"
#include "base/json/record.hpp"
#include "platform/files.hpp"

namespace orvane::json {

template <>
struct RecordSpec<core::transfer::Segment> {
  static constexpr std::string_view name = "Segment";
  static constexpr bool by_name_only = true;
  static const auto& fields() {
    using S = core::transfer::Segment;
    // `active` is left out because it only says who holds a segment in this run; a segment read
    // back keeps the default false and is free to take.
    static const auto f = std::tuple{required<&S::start>("start"), required<&S::end>("end"), required<&S::done>("done")};
    return f;
  }
};

template <>
struct RecordSpec<core::transfer::ResumeState> {
  static constexpr std::string_view name = "ResumeState";
  static constexpr bool by_name_only = true;
  static const auto& fields() {
    using R = core::transfer::ResumeState;
    static const auto f = std::tuple{required<&R::url>("url"), optional<&R::size>("size"), optional<&R::etag>("etag"),
                                     optional<&R::last_modified>("last_modified"),
                                     required<&R::segments>("segments")};
    return f;
  }
};

}  // namespace orvane::json

namespace orvane::core::transfer {
namespace {

bool tiles(std::vector<Segment> segments, std::optional<std::uint64_t> size) {
  if (!size) return true;  // the resume test refuses a state without a size anyway
  // The list is in creation order, where a split puts its upper half last, so the offsets need
  // sorting first; the by-value parameter leaves the caller's order alone.
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  std::uint64_t next = 0;
  for (const auto& s : segments) {
    if (s.start != next || s.end < s.start) return false;
    // A segment ending at the last representable offset would wrap `next` to 0 and let an
    // overlapping segment through; no file of a 64-bit size ends there anyway.
    if (__builtin_add_overflow(s.end, 1, &next)) return false;
    // `next` is already one past this segment's end: for 5 to 9 it is 10, so done may be at most
    // 5.
    if (s.done > next - s.start) return false;
  }
  // Catches a missing tail; an empty list passes only for size 0.
  return next == *size;
}

}  // namespace

std::string resume_state_text(const ResumeState& state) { return json::to_json_text(state); }

std::optional<ResumeState> parse_resume_state(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto value = json::parse(text, options);
  if (!value || !value->is_object()) return std::nullopt;
  auto state = json::read_record<ResumeState>(*value);
  if (!state || !tiles(state->segments, state->size)) return std::nullopt;
  return std::move(*state);
}

std::optional<ResumeState> read_resume_state(const std::filesystem::path& path) {
  const auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return parse_resume_state(*text);
}

std::expected<void, std::error_code> write_resume_state(const std::filesystem::path& path, const ResumeState& state) {
  return platform::replace_file(path, resume_state_text(state));
}

}  // namespace orvane::core::transfer
