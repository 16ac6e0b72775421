/*
 * Describes engine events as a variant of plain structs, together with their mapping to JSON. Each
 * struct holds its wire name in kType and its data as members; a RecordSpec near the end pairs
 * those members with JSON names. The order of the alternatives in Event fixes each kind's index,
 * which the name lookup and the reader share. Adding a kind therefore takes a struct, a place in
 * the variant and a spec line. Since kType is static, it belongs to neither the comparison nor the
 * spec, and the writers add it themselves.
 */
#pragma once
// Engine events: one object per event, its kind in "type" beside the kind's own members.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "proto/records.hpp"

namespace orvane::proto {

namespace event {

// Has the same members as DownloadUpdated and DownloadConfirm. They are separate types because the
// variant's alternative, and the kType that goes with it, is all that tells these events apart.
struct DownloadAdded {
  static constexpr std::string_view kType = "download.added";
  Download download;
  bool operator==(const DownloadAdded&) const = default;
};

struct DownloadUpdated {
  static constexpr std::string_view kType = "download.updated";
  Download download;
  bool operator==(const DownloadUpdated&) const = default;
};

struct DownloadProgress {
  static constexpr std::string_view kType = "download.progress";
  std::string id;
  std::uint64_t downloaded = 0;
  // Unset is not the same as 0, and the two compare unequal. Code working out a share of `size`
  // must check that it is set and above 0.
  std::optional<std::uint64_t> size;
  std::uint64_t speed = 0;
  std::optional<std::uint64_t> eta;
  std::uint32_t connections = 0;
  bool operator==(const DownloadProgress&) const = default;
};

// Carries only the id, where the added and updated events carry the whole record:
// {"type":"download.removed","id":"a1"}.
struct DownloadRemoved {
  static constexpr std::string_view kType = "download.removed";
  std::string id;
  bool operator==(const DownloadRemoved&) const = default;
};

struct DownloadConfirm {
  static constexpr std::string_view kType = "download.confirm";
  Download download;
  bool operator==(const DownloadConfirm&) const = default;
};

// Queue ids are signed integers, unlike download ids, which are strings; the `id` members of
// different kinds are not interchangeable.
struct QueueState {
  static constexpr std::string_view kType = "queue.state";
  std::int64_t id = 0;
  bool running = false;
  bool operator==(const QueueState&) const = default;
};

// The array form of a kind with one field has two elements: ["speed.total",2048] reads as a speed
// of 2048.
struct SpeedTotal {
  static constexpr std::string_view kType = "speed.total";
  std::uint64_t speed = 0;
  bool operator==(const SpeedTotal&) const = default;
};

// `action` is plain text, so this type does not limit it to a set of known values.
struct QueueFinished {
  static constexpr std::string_view kType = "queue.finished";
  std::int64_t id = 0;
  std::string action;
  std::uint32_t seconds = 0;
  bool operator==(const QueueFinished&) const = default;
};

// Equality compares the lists element by element, so the same queues in another order make a
// different event.
struct QueueChanged {
  static constexpr std::string_view kType = "queue.changed";
  std::vector<Queue> queues;
  bool operator==(const QueueChanged&) const = default;
};

struct SettingsChanged {
  static constexpr std::string_view kType = "settings.changed";
  // Starts as an empty object because read_kind() accepts nothing else here: an event holding null
  // could be written but not read back.
  SettingsMap values = json::Value::object();
  bool operator==(const SettingsChanged&) const = default;
};

// Only `title` and `page_url` may be unset. `kind` starts as Http, so code that builds this event
// for another sort of media must set it.
struct MediaFound {
  static constexpr std::string_view kType = "media.found";
  std::string url;
  DownloadKind kind = DownloadKind::Http;
  std::optional<std::string> title;
  std::optional<std::string> page_url;
  bool operator==(const MediaFound&) const = default;
};

// Event has no separate kind for the end of a job; `done` in this one marks it.
struct GrabberProgress {
  static constexpr std::string_view kType = "grabber.progress";
  std::string job;
  std::uint32_t pages = 0;
  std::uint32_t files = 0;
  bool done = false;
  bool operator==(const GrabberProgress&) const = default;
};

// Receivers see kType, "log.entry", not the struct's name, so renaming the struct leaves the wire
// form's "type" as it is.
struct LogEntryAdded {
  static constexpr std::string_view kType = "log.entry";
  LogEntry entry;
  bool operator==(const LogEntryAdded&) const = default;
};

// Both amounts are unsigned: with `used` 120 and `limit` 100, `limit - used` wraps to a huge
// number instead of giving -20. Compare them before subtracting.
struct QuotaWarning {
  static constexpr std::string_view kType = "quota.warning";
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  std::string window;
  bool operator==(const QuotaWarning&) const = default;
};

// Nothing in the type ties `ok` to the optional members. Code that builds the event must keep them
// consistent, and code that reads it must cope with `ok` false and no `error`.
struct ArchiveExtracted {
  static constexpr std::string_view kType = "archive.extracted";
  std::string id;
  bool ok = false;
  std::optional<std::string> dir;
  std::optional<std::string> error;
  bool operator==(const ArchiveExtracted&) const = default;
};

// Lacks the `dir` of ArchiveExtracted, so in the array form `error` is element 3, counting the tag
// as 0, where it is element 4 there.
struct MediaConverted {
  static constexpr std::string_view kType = "media.converted";
  std::string id;
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const MediaConverted&) const = default;
};

// `limit` is a required member even when `active` is false, so an inactive event still carries a
// number, 0 unless set.
struct SmartSpeed {
  static constexpr std::string_view kType = "smart.speed";
  bool active = false;
  std::uint64_t limit = 0;
  bool operator==(const SmartSpeed&) const = default;
};

struct HelpersProgress {
  static constexpr std::string_view kType = "helpers.progress";
  std::string name;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> size;
  bool operator==(const HelpersProgress&) const = default;
};

// Holds a list of categories rather than a single one. An empty list is a valid value, but leaving
// the member out is not, since the spec marks it required.
struct CategoryChanged {
  static constexpr std::string_view kType = "category.changed";
  std::vector<Category> categories;
  bool operator==(const CategoryChanged&) const = default;
};

struct UiOpen {
  static constexpr std::string_view kType = "ui.open";
  // Kept as a string; read_kind() does not compare it with these names, so a receiver must handle
  // others.
  std::string screen;  // "add", "video", "batch", "grabber" or "playlist"
  json::Value payload;  // passed on unchanged
  bool operator==(const UiOpen&) const = default;
};

}  // namespace event

// In kind order.
using Event = std::variant<event::DownloadAdded, event::DownloadUpdated, event::DownloadProgress,
                           event::DownloadRemoved, event::DownloadConfirm, event::QueueState, event::SpeedTotal,
                           event::QueueFinished, event::QueueChanged, event::SettingsChanged, event::MediaFound,
                           event::GrabberProgress, event::LogEntryAdded, event::QuotaWarning,
                           event::ArchiveExtracted, event::MediaConverted, event::SmartSpeed,
                           event::HelpersProgress, event::CategoryChanged, event::UiOpen>;

// The view refers to a kType constant, not to the event, so it may outlive the event.
std::string_view event_type(const Event& event);

// The value writer: members, "type" among them, sorted by name. Sent on the local socket.
json::Value event_to_json_value(const Event& event);
// Appends `dump(event_to_json_value(event))`, written without building the value.
void append_event_value_text(std::string& out, const Event& event);
// The text writer: "type" first, then the kind's members in declared order. Sent on the WebSocket.
void write_json(const Event& event, std::string& out);
std::string event_to_json_text(const Event& event);

// Reads the object form (the kind in "type", anywhere among the members) or the array form (the
// kind first, then the kind's fields by position). Enumerations may be one-member objects holding
// null or {}.
json::Read<Event> event_from_json_value(const json::Value& value);

}  // namespace orvane::proto

namespace orvane::json {

// Specialises RecordSpec for one kind. `E` gives the field list a short name for the struct, and
// the list is variadic because its commas would otherwise split it into separate macro arguments.
// fields() builds its tuple on the first call and returns the same one afterwards.
#define ORVANE_EVENT_SPEC(Type, ...)                        \
  template <>                                               \
  struct RecordSpec<proto::event::Type> {                   \
    using E = proto::event::Type;                           \
    static constexpr std::string_view name = #Type;         \
    static const auto& fields() {                           \
      static const auto f = std::tuple{__VA_ARGS__};        \
      return f;                                             \
    }                                                       \
  };

// The order within each list matters to clients that send the array form, where position replaces
// the name: QueueState reads ["queue.state",7,true] as id 7, running true. Moving a field, or
// inserting one before others, changes what existing arrays mean.
ORVANE_EVENT_SPEC(DownloadAdded, required<&E::download>("download"))
ORVANE_EVENT_SPEC(DownloadUpdated, required<&E::download>("download"))
ORVANE_EVENT_SPEC(DownloadProgress, required<&E::id>("id"), required<&E::downloaded>("downloaded"),
                  optional<&E::size>("size"), required<&E::speed>("speed"), optional<&E::eta>("eta"),
                  required<&E::connections>("connections"))
ORVANE_EVENT_SPEC(DownloadRemoved, required<&E::id>("id"))
ORVANE_EVENT_SPEC(DownloadConfirm, required<&E::download>("download"))
ORVANE_EVENT_SPEC(QueueState, required<&E::id>("id"), required<&E::running>("running"))
ORVANE_EVENT_SPEC(SpeedTotal, required<&E::speed>("speed"))
ORVANE_EVENT_SPEC(QueueFinished, required<&E::id>("id"), required<&E::action>("action"),
                  required<&E::seconds>("seconds"))
ORVANE_EVENT_SPEC(QueueChanged, required<&E::queues>("queues"))
ORVANE_EVENT_SPEC(SettingsChanged, required<&E::values>("values"))
ORVANE_EVENT_SPEC(MediaFound, required<&E::url>("url"), required<&E::kind>("kind"), optional<&E::title>("title"),
                  optional<&E::page_url>("page_url"))
ORVANE_EVENT_SPEC(GrabberProgress, required<&E::job>("job"), required<&E::pages>("pages"),
                  required<&E::files>("files"), required<&E::done>("done"))
ORVANE_EVENT_SPEC(LogEntryAdded, required<&E::entry>("entry"))
ORVANE_EVENT_SPEC(QuotaWarning, required<&E::used>("used"), required<&E::limit>("limit"),
                  required<&E::window>("window"))
ORVANE_EVENT_SPEC(ArchiveExtracted, required<&E::id>("id"), required<&E::ok>("ok"), optional<&E::dir>("dir"),
                  optional<&E::error>("error"))
ORVANE_EVENT_SPEC(MediaConverted, required<&E::id>("id"), required<&E::ok>("ok"), optional<&E::error>("error"))
ORVANE_EVENT_SPEC(SmartSpeed, required<&E::active>("active"), required<&E::limit>("limit"))
ORVANE_EVENT_SPEC(HelpersProgress, required<&E::name>("name"), required<&E::downloaded>("downloaded"),
                  optional<&E::size>("size"))
ORVANE_EVENT_SPEC(CategoryChanged, required<&E::categories>("categories"))
// `payload` must be there, though null is a value of it.
ORVANE_EVENT_SPEC(UiOpen, required<&E::screen>("screen"), required<&E::payload>("payload"))

#undef ORVANE_EVENT_SPEC

}  // namespace orvane::json
