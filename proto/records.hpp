/*
 * Defines the shared data types and, in a second half, how each one looks in JSON. Enums travel as
 * lower-case texts from their EnumNames arrays, and structs through RecordSpec tables that tie a
 * member to a key and to a rule for its absence. The two halves must change together: a member
 * without a table entry is neither read nor written. An element type's table stands before the
 * table of the record that holds it, because a specialization has to be declared before the first
 * use that would instantiate it.
 */
#pragma once
// Records that cross programs, with their JSON forms. Each record's field table below drives its
// reader, its value writer (members sorted by name) and its text writer (declared order).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "proto/enum_count.hpp"
#include "proto/error.hpp"

namespace orvane::proto {

// The value of an enumerator is the position of its text in the EnumNames array below, so
// Downloading, value 3, is written as the fourth text, "downloading". Add or move an enumerator
// and its text together. The texts are also what the database holds, so changing one makes rows
// already stored with it unreadable.
enum class DownloadState : std::uint8_t {
  Pending,
  Probing,
  Queued,
  Downloading,
  Paused,
  Retrying,
  Merging,
  Verifying,
  Completed,
  Failed,
  LinkExpired,
};

enum class DownloadKind : std::uint8_t { Http, Ftp, Sftp, Hls, Dash, Media, Torrent };

enum class CategoryRuleKind : std::uint8_t { Domain, NameRegex, MinSize, MaxSize, Mime };

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug };

// The stored texts of the database columns: exact match, no trimming.
std::optional<DownloadState> parse_download_state(std::string_view text);
// "hls" gives Hls, while "HLS" or "hls " gives nullopt; callers have to handle the empty result.
std::optional<DownloadKind> parse_download_kind(std::string_view text);

// An empty optional is written as null, not left out, so a reader of the JSON finds the same keys
// in every download. Empty also differs from zero: a `size` of null says that no size is held, a
// `size` of 0 says that it is zero bytes.
struct Download {
  std::string id;
  std::string url;
  DownloadKind kind = DownloadKind::Http;
  std::optional<std::string> final_url;
  std::optional<std::string> referer;
  std::string filename;
  std::string dir;
  std::optional<std::uint64_t> size;
  std::uint64_t downloaded = 0;
  DownloadState state = DownloadState::Pending;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> mime;
  bool resumable = false;
  std::optional<std::int64_t> category_id;
  std::optional<std::int64_t> queue_id;
  std::int32_t priority = 1;
  std::optional<std::uint32_t> connections;
  std::optional<std::uint64_t> speed_limit;
  std::optional<std::string> description;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> queue_order;
  bool post = false;
  bool sync = false;
  std::optional<std::int64_t> synced_at;
  std::vector<std::string> mirrors;

  // Memberwise and exact: two downloads with the same mirrors in a different order are unequal.
  bool operator==(const Download&) const = default;
};

struct CategoryRule {
  CategoryRuleKind kind = CategoryRuleKind::Domain;
  // Text for every kind, the two size kinds included; nothing at this level checks that such a
  // value is a number.
  std::string value;

  bool operator==(const CategoryRule&) const = default;
};

struct Category {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::string extensions;
  std::optional<std::string> dir;
  bool builtin = false;
  std::vector<CategoryRule> rules;

  bool operator==(const Category&) const = default;
};

struct Queue {
  std::int64_t id = 0;
  std::string name;
  std::uint32_t concurrency = 0;
  std::optional<std::uint64_t> speed_limit;
  std::string on_finish;
  bool builtin = false;
  bool running = false;

  bool operator==(const Queue&) const = default;
};

struct LogEntry {
  std::int64_t ts = 0;
  LogLevel level = LogLevel::Info;
  std::string component;
  std::string message;
  std::optional<std::string> download_id;

  bool operator==(const LogEntry&) const = default;
};

struct ListResult {
  std::vector<Download> items;
  // A count of its own, which the reader doesn't compare with `items`; a result of 50 items may
  // carry a total of 1200.
  std::uint64_t total = 0;

  bool operator==(const ListResult&) const = default;
};

struct SystemInfo {
  std::string version;
  std::string os;
  std::string data_dir;
  std::optional<std::string> ytdlp;
  std::optional<std::string> ffmpeg;
  std::optional<std::int64_t> ui_ready_at;

  bool operator==(const SystemInfo&) const = default;
};

// One file a site-grabber run found.
struct GrabbedFile {
  std::string url;
  std::string name;
  std::string ext;
  std::optional<std::uint64_t> size;
  std::string page;

  bool operator==(const GrabbedFile&) const = default;
};

struct GrabResults {
  std::uint32_t pages = 0;
  std::vector<GrabbedFile> files;
  bool done = false;

  bool operator==(const GrabResults&) const = default;
};

// A map from dotted setting keys to values, sorted by key.
using SettingsMap = json::Value;

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct EnumNames<proto::DownloadState> {
  static constexpr std::array<std::string_view, 11> names{"pending",   "probing",   "queued", "downloading",
                                                          "paused",    "retrying",  "merging", "verifying",
                                                          "completed", "failed",    "link_expired"};
};
// Stops the build when the enum and its texts drift apart, for instance when an enumerator is
// added without a text. Without it the gap would show only at run time, when that value is looked
// up.
static_assert(proto::names_every_enumerator<proto::DownloadState>(EnumNames<proto::DownloadState>::names));

template <>
struct EnumNames<proto::DownloadKind> {
  static constexpr std::array<std::string_view, 7> names{"http", "ftp", "sftp", "hls", "dash", "media", "torrent"};
};
static_assert(proto::names_every_enumerator<proto::DownloadKind>(EnumNames<proto::DownloadKind>::names));

template <>
struct EnumNames<proto::CategoryRuleKind> {
  static constexpr std::array<std::string_view, 5> names{"domain", "name_regex", "min_size", "max_size", "mime"};
};
static_assert(proto::names_every_enumerator<proto::CategoryRuleKind>(EnumNames<proto::CategoryRuleKind>::names));

template <>
struct EnumNames<proto::LogLevel> {
  static constexpr std::array<std::string_view, 4> names{"error", "warn", "info", "debug"};
};
static_assert(proto::names_every_enumerator<proto::LogLevel>(EnumNames<proto::LogLevel>::names));

template <>
struct RecordSpec<proto::Download> {
  using D = proto::Download;
  static constexpr std::string_view name = "Download";
  // The table is built on the first call and lives until the program ends, so the returned
  // reference stays valid. Initialization of a local static is thread-safe, so callers on several
  // threads need no lock.
  static const auto& fields() {
    // The order is part of the format: it is the key order of the text writer and the position of
    // each member in the array form. Required and optional entries must all be present in an
    // array, while defaulted ones may be missing at its end. With 23 entries followed by 4
    // defaulted ones, arrays of 23 to 27 elements are accepted. Insert a new entry in the middle
    // and every later element of an existing array lands in the wrong member.
    static const auto f = std::tuple{
        required<&D::id>("id"),
        required<&D::url>("url"),
        required<&D::kind>("kind"),
        optional<&D::final_url>("final_url"),
        optional<&D::referer>("referer"),
        required<&D::filename>("filename"),
        required<&D::dir>("dir"),
        optional<&D::size>("size"),
        required<&D::downloaded>("downloaded"),
        required<&D::state>("state"),
        optional<&D::error_code>("error_code"),
        optional<&D::error_message>("error_message"),
        optional<&D::mime>("mime"),
        required<&D::resumable>("resumable"),
        optional<&D::category_id>("category_id"),
        optional<&D::queue_id>("queue_id"),
        required<&D::priority>("priority"),
        optional<&D::connections>("connections"),
        optional<&D::speed_limit>("speed_limit"),
        optional<&D::description>("description"),
        required<&D::added_at>("added_at"),
        optional<&D::completed_at>("completed_at"),
        optional<&D::queue_order>("queue_order"),
        defaulted<&D::post>("post"),
        defaulted<&D::sync>("sync"),
        defaulted<&D::synced_at>("synced_at"),  // a short array ends before it
        defaulted<&D::mirrors>("mirrors"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::CategoryRule> {
  using R = proto::CategoryRule;
  static constexpr std::string_view name = "CategoryRule";
  static const auto& fields() {
    static const auto f = std::tuple{required<&R::kind>("kind"), required<&R::value>("value")};
    return f;
  }
};

template <>
struct RecordSpec<proto::Category> {
  using C = proto::Category;
  static constexpr std::string_view name = "Category";
  static const auto& fields() {
    // `rules` must be given even when a category has none, as an empty array; null is refused
    // because the member is a plain vector.
    static const auto f = std::tuple{
        required<&C::id>("id"),           required<&C::name>("name"),       optional<&C::icon>("icon"),
        optional<&C::color>("color"),     required<&C::extensions>("extensions"), optional<&C::dir>("dir"),
        required<&C::builtin>("builtin"), required<&C::rules>("rules"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::Queue> {
  using Q = proto::Queue;
  static constexpr std::string_view name = "Queue";
  static const auto& fields() {
    static const auto f = std::tuple{
        required<&Q::id>("id"),
        required<&Q::name>("name"),
        required<&Q::concurrency>("concurrency"),
        optional<&Q::speed_limit>("speed_limit"),
        required<&Q::on_finish>("on_finish"),
        required<&Q::builtin>("builtin"),
        required<&Q::running>("running"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::LogEntry> {
  using L = proto::LogEntry;
  static constexpr std::string_view name = "LogEntry";
  static const auto& fields() {
    static const auto f = std::tuple{
        required<&L::ts>("ts"),           required<&L::level>("level"),
        required<&L::component>("component"), required<&L::message>("message"),
        optional<&L::download_id>("download_id"),
    };
    return f;
  }
};

// The struct comes from proto/error.hpp; only its JSON form is kept here, beside those of the
// other records. An error without a reason is written with `"reason":null`.
template <>
struct RecordSpec<proto::RpcError> {
  using E = proto::RpcError;
  static constexpr std::string_view name = "RpcError";
  static const auto& fields() {
    static const auto f =
        std::tuple{required<&E::code>("code"), required<&E::message>("message"), optional<&E::reason>("reason")};
    return f;
  }
};

template <>
struct RecordSpec<proto::ListResult> {
  using L = proto::ListResult;
  static constexpr std::string_view name = "ListResult";
  static const auto& fields() {
    // Items are read through the Download table, so one malformed download makes the whole list
    // fail to read.
    static const auto f = std::tuple{required<&L::items>("items"), required<&L::total>("total")};
    return f;
  }
};

template <>
struct RecordSpec<proto::SystemInfo> {
  using S = proto::SystemInfo;
  static constexpr std::string_view name = "SystemInfo";
  static const auto& fields() {
    // The three optional entries may be null or missing in an object, but an array must still hold
    // all six elements.
    static const auto f = std::tuple{
        required<&S::version>("version"), required<&S::os>("os"),         required<&S::data_dir>("data_dir"),
        optional<&S::ytdlp>("ytdlp"),     optional<&S::ffmpeg>("ffmpeg"), optional<&S::ui_ready_at>("ui_ready_at"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::GrabbedFile> {
  using G = proto::GrabbedFile;
  static constexpr std::string_view name = "GrabbedFile";
  static const auto& fields() {
    static const auto f = std::tuple{
        required<&G::url>("url"), required<&G::name>("name"), required<&G::ext>("ext"),
        optional<&G::size>("size"), required<&G::page>("page"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::GrabResults> {
  using G = proto::GrabResults;
  static constexpr std::string_view name = "GrabResults";
  static const auto& fields() {
    // No entry has a default, so a run that found nothing still needs all three keys, as in
    // `{"pages":0,"files":[],"done":true}`.
    static const auto f =
        std::tuple{required<&G::pages>("pages"), required<&G::files>("files"), required<&G::done>("done")};
    return f;
  }
};

}  // namespace orvane::json
