/*
 * Holds one extraction result as a tree of plain values and maps it to JSON. MediaInfo is the
 * root: it owns its formats and subtitles by value and, when there is one, a playlist that owns
 * its entries. The RecordSpec tables name the key of each member, and the nested records' tables
 * come before those of the records that contain them. Equality runs down the same tree, so two
 * results are equal only when every nested value matches.
 */
#pragma once
// What the media extractor reports about a page: formats, subtitles and playlist entries.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "proto/enum_count.hpp"

namespace orvane::proto {

enum class MediaFormatKind : std::uint8_t { Video, Audio, Both };

struct MediaFormat {
  std::string id;
  std::string ext;
  MediaFormatKind kind = MediaFormatKind::Both;
  // Absent is distinct from 0, here and in the other optional numbers, so an unknown height
  // doesn't pass for a real one.
  std::optional<std::uint32_t> height;
  std::optional<double> fps;
  std::optional<std::string> vcodec;
  std::optional<std::string> acodec;
  std::optional<double> tbr;
  std::optional<std::uint64_t> size;
  // A separate flag rather than part of `size`: it is written even when `size` is absent.
  bool size_approx = false;
  std::string protocol;
  std::optional<std::string> note;
  // Compares member by member. The doubles are compared exactly, so 29.97 and 29.970001 in `fps`
  // make two formats differ.
  bool operator==(const MediaFormat&) const = default;
};

struct MediaSubtitle {
  std::string lang;
  std::optional<std::string> name;
  bool automatic = false;  // "auto" in JSON
  std::vector<std::string> exts;
  bool operator==(const MediaSubtitle&) const = default;
};

struct PlaylistEntry {
  std::uint32_t index = 0;
  std::string id;
  std::string url;
  std::string title;
  std::optional<double> duration;
  std::optional<std::string> thumbnail;
  bool operator==(const PlaylistEntry&) const = default;
};

struct MediaPlaylist {
  std::string id;
  std::string title;
  // The order counts in equality: the same entries in another sequence make a different playlist.
  std::vector<PlaylistEntry> entries;
  bool operator==(const MediaPlaylist&) const = default;
};

struct MediaInfo {
  std::string title;
  std::optional<std::string> uploader;
  std::optional<double> duration;
  std::optional<std::string> thumbnail;
  std::string webpage_url;
  std::string extractor;
  std::vector<MediaFormat> formats;
  std::vector<MediaSubtitle> subtitles;
  // Empty and "a playlist with no entries" are two states; test the optional before reading
  // `entries`.
  std::optional<MediaPlaylist> playlist;
  bool drm = false;
  bool is_live = false;
  bool operator==(const MediaInfo&) const = default;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct EnumNames<proto::MediaFormatKind> {
  // Indexed in enumerator order: Both is 2, and names[2] is "both". Reordering just one of the two
  // would change the text of a kind.
  static constexpr std::array<std::string_view, 3> names{"video", "audio", "both"};
};
static_assert(proto::names_every_enumerator<proto::MediaFormatKind>(EnumNames<proto::MediaFormatKind>::names));

template <>
struct RecordSpec<proto::MediaFormat> {
  using F = proto::MediaFormat;
  static constexpr std::string_view name = "MediaFormat";
  static const auto& fields() {
    static const auto f = std::tuple{
        required<&F::id>("id"),         required<&F::ext>("ext"),       required<&F::kind>("kind"),
        optional<&F::height>("height"), optional<&F::fps>("fps"),       optional<&F::vcodec>("vcodec"),
        optional<&F::acodec>("acodec"), optional<&F::tbr>("tbr"),       optional<&F::size>("size"),
        required<&F::size_approx>("size_approx"), required<&F::protocol>("protocol"), optional<&F::note>("note"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::MediaSubtitle> {
  using S = proto::MediaSubtitle;
  static constexpr std::string_view name = "MediaSubtitle";
  static const auto& fields() {
    // The key "auto" is a C++ keyword and can't name a member, hence the differing member name.
    static const auto f = std::tuple{required<&S::lang>("lang"), optional<&S::name>("name"),
                                     required<&S::automatic>("auto"), required<&S::exts>("exts")};
    return f;
  }
};

template <>
struct RecordSpec<proto::PlaylistEntry> {
  using P = proto::PlaylistEntry;
  static constexpr std::string_view name = "PlaylistEntry";
  static const auto& fields() {
    static const auto f = std::tuple{
        required<&P::index>("index"), required<&P::id>("id"), required<&P::url>("url"),
        required<&P::title>("title"), optional<&P::duration>("duration"), optional<&P::thumbnail>("thumbnail"),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::MediaPlaylist> {
  using P = proto::MediaPlaylist;
  static constexpr std::string_view name = "MediaPlaylist";
  static const auto& fields() {
    static const auto f =
        std::tuple{required<&P::id>("id"), required<&P::title>("title"), required<&P::entries>("entries")};
    return f;
  }
};

template <>
struct RecordSpec<proto::MediaInfo> {
  using M = proto::MediaInfo;
  static constexpr std::string_view name = "MediaInfo";
  static const auto& fields() {
    // The tuple's order is also the order of values in the array form, so moving an entry changes
    // how such arrays are read. `is_live` is defaulted and stands last, so input without it is
    // still accepted.
    static const auto f = std::tuple{
        required<&M::title>("title"),
        optional<&M::uploader>("uploader"),
        optional<&M::duration>("duration"),
        optional<&M::thumbnail>("thumbnail"),
        required<&M::webpage_url>("webpage_url"),
        required<&M::extractor>("extractor"),
        required<&M::formats>("formats"),
        required<&M::subtitles>("subtitles"),
        optional<&M::playlist>("playlist"),
        required<&M::drm>("drm"),
        defaulted<&M::is_live>("is_live"),
    };
    return f;
  }
};

}  // namespace orvane::json
