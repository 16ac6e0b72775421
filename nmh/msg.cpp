/*
 * Turns a JSON value into the typed message it names. The tag, taken from the "type" member or the
 * first array element, is looked up in a table built from the Msg variant, and the reader found
 * there fills the record through a Plan, which holds the field names, requirements and readers of
 * one kind. Records with fields are read strictly: unknown names, missing required fields and
 * wrong array lengths come back as error texts. Fields are declared for the wire in the Kind
 * specialisations, from which the plans, the table and the texts derive.
 */
#include "nmh/msg.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json/record.hpp"

namespace orvane::nmh {
namespace {

using json::optional;
using json::Read;
using json::ReadError;
using json::required;
using json::Value;

// Each kind: its name on the wire, its variant name in the array-form texts, its fields in
// declared order.
template <class K>
struct Kind;

// The order of the fields is the order of the elements in the array form, so moving one changes
// what existing senders mean. With no fields the tuple is empty, which marks a fieldless kind.
#define ORVANE_NMH_KIND(Type, wire, ...)                      \
  template <>                                                 \
  struct Kind<Type> {                                         \
    static constexpr std::string_view name = wire;            \
    static constexpr std::string_view variant = #Type;        \
    static const auto& fields() {                             \
      static const auto f = std::tuple{__VA_ARGS__};          \
      return f;                                               \
    }                                                         \
  }

ORVANE_NMH_KIND(Ping, "ping");
ORVANE_NMH_KIND(AddDownload, "add_download", required<&AddDownload::url>("url"),
                optional<&AddDownload::filename>("filename"), optional<&AddDownload::referer>("referer"),
                optional<&AddDownload::cookies>("cookies"), optional<&AddDownload::user_agent>("user_agent"),
                optional<&AddDownload::size>("size"), optional<&AddDownload::post_data>("post_data"),
                optional<&AddDownload::post_type>("post_type"), optional<&AddDownload::proxy>("proxy"),
                optional<&AddDownload::hold>("hold"));
ORVANE_NMH_KIND(AddBatch, "add_batch", required<&AddBatch::items>("items"), optional<&AddBatch::referer>("referer"),
                optional<&AddBatch::cookies>("cookies"), optional<&AddBatch::user_agent>("user_agent"));
ORVANE_NMH_KIND(GetRecent, "get_recent");
ORVANE_NMH_KIND(GetSettings, "get_settings");
ORVANE_NMH_KIND(SetSiteBlocked, "set_site_blocked", required<&SetSiteBlocked::host>("host"),
                required<&SetSiteBlocked::blocked>("blocked"));
ORVANE_NMH_KIND(OpenApp, "open_app");
ORVANE_NMH_KIND(ReportMedia, "report_media", required<&ReportMedia::url>("url"), required<&ReportMedia::kind>("kind"),
                optional<&ReportMedia::title>("title"), optional<&ReportMedia::page_url>("page_url"));
ORVANE_NMH_KIND(OpenVideo, "open_video", required<&OpenVideo::url>("url"), optional<&OpenVideo::referer>("referer"),
                optional<&OpenVideo::cookies>("cookies"), optional<&OpenVideo::user_agent>("user_agent"));
ORVANE_NMH_KIND(VideoFormats, "video_formats", required<&VideoFormats::url>("url"),
                optional<&VideoFormats::referer>("referer"), optional<&VideoFormats::cookies>("cookies"),
                optional<&VideoFormats::user_agent>("user_agent"));
ORVANE_NMH_KIND(AddVideo, "add_video", required<&AddVideo::url>("url"), optional<&AddVideo::referer>("referer"),
                optional<&AddVideo::cookies>("cookies"), optional<&AddVideo::user_agent>("user_agent"),
                optional<&AddVideo::format_id>("format_id"), optional<&AddVideo::quality>("quality"),
                optional<&AddVideo::audio_only>("audio_only"));
ORVANE_NMH_KIND(OpenLinks, "open_links", required<&OpenLinks::page_url>("page_url"),
                required<&OpenLinks::links>("links"));
ORVANE_NMH_KIND(SetVideoButtonHidden, "set_video_button_hidden", required<&SetVideoButtonHidden::host>("host"),
                required<&SetVideoButtonHidden::hidden>("hidden"));
// No alternative of Msg but the element of AddBatch's list. The empty name tells Plan to word its
// length error for a plain struct.
ORVANE_NMH_KIND(BatchItem, "", required<&BatchItem::url>("url"), optional<&BatchItem::filename>("filename"));

#undef ORVANE_NMH_KIND

using Member = std::pair<std::string_view, const Value*>;

// The strict reading of one record from its members (object form) or its elements (array form).
template <class K>
struct Plan {
  static constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Kind<K>::fields())>>;
  using ReadFn = std::optional<ReadError> (*)(const Value&, K&);

  // The three arrays run in step: index i is the i-th declared field in each.
  std::array<std::string_view, n> keys{};
  std::array<bool, n> required{};
  std::array<ReadFn, n> read{};
  std::string fields_text;  // "one of `a`, `b`" for the unknown-field text
  std::string short_text;   // the array form with too few elements

  // One function per field, all of the same pointer type, so that a field found at run time can be
  // read into a member of its own type.
  template <std::size_t I>
  static std::optional<ReadError> read_field(const Value& v, K& record) {
    const auto& f = std::get<I>(Kind<K>::fields());
    using F = std::remove_cvref_t<decltype(f)>;
    auto value = json::read_value<typename F::Type>(v);
    if (!value) return std::move(value.error());
    record.*F::member = std::move(*value);
    return std::nullopt;
  }

  Plan() {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      const auto& f = Kind<K>::fields();
      ((keys[I] = std::get<I>(f).key, required[I] = std::get<I>(f).presence == json::Presence::Required,
        read[I] = &read_field<I>),
       ...);
    }(std::make_index_sequence<n>{});
    // Needs keys, so it comes after the fold above.
    fields_text = json::expected_variants(keys);
    // For OpenLinks this gives "struct variant Msg::OpenLinks with 2 elements".
    short_text = Kind<K>::name.empty() ? fmt::format("struct BatchItem with {} elements", n)
                                       : fmt::format("struct variant Msg::{} with {} elements", Kind<K>::variant, n);
  }

  // Built once per kind, on first use, and shared after that.
  static const Plan& get() {
    static const Plan plan;
    return plan;
  }

  Read<K> by_name(std::span<const Member> members) const {
    K record{};
    std::array<bool, n> seen{};
    for (const auto& [key, value] : members) {
      std::size_t i = 0;
      while (i < n && keys[i] != key) ++i;
      // The first unknown name or bad value ends the reading, so it is reported ahead of a missing
      // field.
      if (i == n) return std::unexpected(ReadError{fmt::format("unknown field `{}`, expected {}", key, fields_text)});
      if (auto err = read[i](*value, record)) return std::unexpected(std::move(*err));
      seen[i] = true;
    }
    // Unset optional fields keep the value K{} gave them.
    for (std::size_t i = 0; i < n; ++i) {
      if (required[i] && !seen[i]) return std::unexpected(json::missing_field(keys[i]));
    }
    return record;
  }

  Read<K> by_position(std::span<const Value> elements) const {
    K record{};
    for (std::size_t i = 0; i < n; ++i) {
      // Optional fields need an element too. AddBatch declares four, so a list alone stops at i =
      // 1 and reports the length 1, which does not count the tag.
      if (i == elements.size()) return std::unexpected(json::invalid_length(i, short_text));
      if (auto err = read[i](elements[i], record)) return std::unexpected(std::move(*err));
    }
    // Tested after the reading, so a bad value among the first n is reported rather than the
    // surplus.
    if (elements.size() > n) {
      return std::unexpected(json::invalid_length(elements.size(), fmt::format("{} elements in sequence", n)));
    }
    return record;
  }
};

// The pairs point into object, which must outlive them. With skip_type false, as for BatchItem, a
// "type" member stays in and is refused as an unknown field.
std::vector<Member> members_of(const Value& object, bool skip_type) {
  std::vector<Member> out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (skip_type && it.key() == "type") continue;
    out.emplace_back(it.key(), &it.value());
  }
  return out;
}

}  // namespace
}  // namespace orvane::nmh

namespace orvane::json {

// Must be declared before read_kind brings in the plan of AddBatch, whose list is read through it.
template <>
struct ValueReader<nmh::BatchItem> {
  static Read<nmh::BatchItem> read(const Value& v) {
    const auto& plan = nmh::Plan<nmh::BatchItem>::get();
    if (v.is_object()) return plan.by_name(nmh::members_of(v, false));
    if (v.is_array()) return plan.by_position(v.get_ref<const Value::array_t&>());
    return std::unexpected(invalid_type(v, "struct BatchItem"));
  }
};

}  // namespace orvane::json

namespace orvane::nmh {
namespace {

// What follows the kind: the object's other members, or the array's other elements.
struct Rest {
  // A reference: usable only while the caller's value lives.
  const Value& whole;
  bool array;
};

template <class K>
Read<Msg> read_kind(const Rest& rest) {
  const auto& plan = Plan<K>::get();
  if (!rest.array) {
    // Fieldless kinds ignore whatever else the object holds.
    if constexpr (Plan<K>::n == 0) return Msg{K{}};
    auto record = plan.by_name(members_of(rest.whole, true));
    if (!record) return std::unexpected(std::move(record.error()));
    return Msg{std::move(*record)};
  }
  // Element 0 is the tag. The array is known not to be empty, since msg_from_json_value refuses
  // that first. A fieldless kind is strict here: ["ping"] is read, ["ping", 1] fails on its
  // length.
  const auto& array = rest.whole.get_ref<const Value::array_t&>();
  auto record = plan.by_position(std::span<const Value>(array).subspan(1));
  if (!record) return std::unexpected(std::move(record.error()));
  return Msg{std::move(*record)};
}

using KindReader = Read<Msg> (*)(const Rest&);

// One entry per alternative of Msg, in its order. An alternative without an ORVANE_NMH_KIND line
// does not compile, because Kind is only declared for it.
template <std::size_t... I>
constexpr auto kind_table(std::index_sequence<I...>) {
  return std::array<std::pair<std::string_view, KindReader>, sizeof...(I)>{
      std::pair{Kind<std::variant_alternative_t<I, Msg>>::name, &read_kind<std::variant_alternative_t<I, Msg>>}...};
}
constexpr auto kKinds = kind_table(std::make_index_sequence<std::variant_size_v<Msg>>{});

constexpr auto kKindNames = [] {
  std::array<std::string_view, kKinds.size()> names{};
  for (std::size_t i = 0; i < kKinds.size(); ++i) names[i] = kKinds[i].first;
  return names;
}();

Read<Msg> read_tagged(const Value& tag, const Rest& rest) {
  if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  // Names must match exactly, letter case included.
  for (const auto& [kind, reader] : kKinds) {
    if (kind == name) return reader(rest);
  }
  return std::unexpected(json::unknown_variant(name, kKindNames));
}

}  // namespace

json::Read<Msg> msg_from_json_value(const json::Value& value) {
  // A kind may also come as {"http":null} or {"http":{}}.
  json::EventEnumScope unit_objects;
  if (value.is_object()) {
    auto type = value.find("type");
    if (type == value.end()) return std::unexpected(json::missing_field("type"));
    return read_tagged(*type, Rest{value, false});
  }
  if (value.is_array()) {
    // front() needs an element, so the empty array is answered first, with the same error as an
    // object without "type".
    if (value.empty()) return std::unexpected(json::missing_field("type"));
    return read_tagged(value.front(), Rest{value, true});
  }
  return std::unexpected(json::invalid_type(value, "internally tagged enum Msg"));
}

}  // namespace orvane::nmh

