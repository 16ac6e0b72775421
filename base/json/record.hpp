#pragma once
// The record kit: one table of fields per record drives its reader and both of its writers.
//
//   template <> struct RecordSpec<IdParams> {
//     static constexpr std::string_view name = "IdParams";
//     static const auto& fields() {
//       static const auto f = std::tuple{required<&IdParams::id>("id")};
//       return f;
//     }
//   };
//
// Reading follows one procedure for every record: null reads as {}; an object is read by key (keys
// visited in byte order, unknown keys skipped, then the first missing required field in declared
// order); an array is read by position. Writing gives a `Value` (members sorted by name) or, through
// `Ordered`, compact text with the members in declared order.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/json/read.hpp"

namespace orvane::json {

enum class Presence : unsigned char {
  Required,   // the record cannot be read without it
  Optional,   // absent or null: not given (the member is a std::optional)
  Defaulted,  // absent: a fixed default; null only where the member itself is optional
};

template <class>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Record = C;
  using Type = T;
};

template <auto Member>
struct Field {
  using Record = typename MemberTraits<decltype(Member)>::Record;
  using Type = typename MemberTraits<decltype(Member)>::Type;
  static constexpr auto member = Member;

  std::string_view key;
  Presence presence = Presence::Required;
  Type fallback{};
};

template <auto Member>
Field<Member> required(std::string_view key) {
  return {key, Presence::Required, {}};
}

template <auto Member>
Field<Member> optional(std::string_view key) {
  return {key, Presence::Optional, {}};
}

template <auto Member, class V = typename Field<Member>::Type>
Field<Member> defaulted(std::string_view key, V fallback = {}) {
  return {key, Presence::Defaulted, typename Field<Member>::Type(std::move(fallback))};
}

// Records whose fields are read by name only (they take another record's fields into their object).
template <class R>
constexpr bool by_name_only() {
  if constexpr (requires { RecordSpec<R>::by_name_only; }) {
    return RecordSpec<R>::by_name_only;
  } else {
    return false;
  }
}

namespace detail {

template <class R>
using FieldsTuple = std::remove_cvref_t<decltype(RecordSpec<R>::fields())>;

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<FieldsTuple<R>>;

template <class R>
using ReadFn = std::optional<ReadError> (*)(const Value&, R&);
template <class R>
using DefaultFn = void (*)(R&);

template <class R, std::size_t I>
std::optional<ReadError> read_field(const Value& v, R& record) {
  const auto& f = std::get<I>(RecordSpec<R>::fields());
  using F = std::remove_cvref_t<decltype(f)>;
  auto value = read_value<typename F::Type>(v);
  if (!value) return std::move(value.error());
  record.*F::member = std::move(*value);
  return std::nullopt;
}

template <class R, std::size_t I>
void default_field(R& record) {
  const auto& f = std::get<I>(RecordSpec<R>::fields());
  using F = std::remove_cvref_t<decltype(f)>;
  record.*F::member = f.fallback;
}

template <class R>
struct Plan {
  static constexpr std::size_t n = field_count<R>;
  std::array<std::string_view, n> keys{};
  std::array<Presence, n> presence{};
  std::array<ReadFn<R>, n> read{};
  std::array<DefaultFn<R>, n> set_default{};
  std::array<std::size_t, n> by_key{};  // field indices, keys in byte order
  std::string length_message;           // "struct R with N elements"

  Plan() {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      const auto& fields = RecordSpec<R>::fields();
      ((keys[I] = std::get<I>(fields).key, presence[I] = std::get<I>(fields).presence,
        read[I] = &read_field<R, I>, set_default[I] = &default_field<R, I>),
       ...);
    }(std::make_index_sequence<n>{});
    for (std::size_t i = 0; i < n; ++i) by_key[i] = i;
    std::sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    length_message = fmt::format("struct {} with {} element{}", RecordSpec<R>::name, n, n == 1 ? "" : "s");
  }

  static const Plan& get() {
    static const Plan plan;
    return plan;
  }
};

template <class R>
Read<R> read_by_name(const Value::object_t& object) {
  const auto& plan = Plan<R>::get();
  R record{};
  std::array<bool, Plan<R>::n> seen{};
  // Members and field keys are both in byte order: one merge walk.
  std::size_t k = 0;
  for (const auto& [key, value] : object) {
    while (k < plan.n && plan.keys[plan.by_key[k]] < key) ++k;
    if (k == plan.n) break;
    const std::size_t i = plan.by_key[k];
    if (plan.keys[i] != key) continue;
    if (auto err = plan.read[i](value, record)) return std::unexpected(std::move(*err));
    seen[i] = true;
  }
  for (std::size_t i = 0; i < plan.n; ++i) {
    if (seen[i]) continue;
    switch (plan.presence[i]) {
      case Presence::Required:
        return std::unexpected(missing_field(plan.keys[i]));
      case Presence::Defaulted:
        plan.set_default[i](record);
        break;
      case Presence::Optional:
        break;
    }
  }
  return record;
}

template <class R>
Read<R> read_by_position(const Value::array_t& array) {
  const auto& plan = Plan<R>::get();
  R record{};
  for (std::size_t i = 0; i < plan.n; ++i) {
    if (i < array.size()) {
      if (auto err = plan.read[i](array[i], record)) return std::unexpected(std::move(*err));
    } else if (plan.presence[i] == Presence::Defaulted) {
      plan.set_default[i](record);
    } else {
      return std::unexpected(invalid_length(i, plan.length_message));
    }
  }
  if (array.size() > plan.n) return std::unexpected(invalid_length(array.size(), "fewer elements in array"));
  return record;
}

}  // namespace detail

template <JsonRecord R>
Read<R> read_record(const Value& v) {
  if (v.is_null()) return detail::read_by_name<R>(Value::object_t{});
  if (v.is_object()) return detail::read_by_name<R>(v.get_ref<const Value::object_t&>());
  if (v.is_array() && !by_name_only<R>()) return detail::read_by_position<R>(v.get_ref<const Value::array_t&>());
  return std::unexpected(invalid_type(v, fmt::format("struct {}", RecordSpec<R>::name)));
}

template <JsonRecord R>
struct ValueReader<R> {
  static Read<R> read(const Value& v) { return read_record<R>(v); }
};

// ---- writing ----

template <class J, class T>
J to_basic(const T& value);

// Appends the record's members to `object` in declared order.
template <class J, JsonRecord R>
void write_fields(J& object, const R& record) {
  std::apply(
      [&](const auto&... f) {
        ((object[std::string(f.key)] =
              to_basic<J>(record.*std::remove_cvref_t<decltype(f)>::member)),
         ...);
      },
      RecordSpec<R>::fields());
}

template <class J, class T>
J to_basic(const T& value) {
  if constexpr (std::is_same_v<T, J>) {
    return value;
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Ordered>) {
    return J(value);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    if (!std::isfinite(value)) return J(nullptr);
    return J(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) {
    return J(value);
  } else if constexpr (TextEnum<T>) {
    return J(std::string(enum_text(value)));
  } else if constexpr (JsonRecord<T>) {
    J object = J::object();
    write_fields(object, value);
    return object;
  } else if constexpr (requires { value.has_value(); *value; }) {
    if (!value) return J(nullptr);
    return to_basic<J>(*value);
  } else if constexpr (requires { value.begin()->first; value.begin()->second; }) {
    J object = J::object();
    for (const auto& [k, v] : value) object[k] = to_basic<J>(v);
    return object;
  } else {
    J array = J::array();
    for (const auto& element : value) array.push_back(to_basic<J>(element));
    return array;
  }
}

// The value writer: members sorted by name.
template <class T>
Value to_json_value(const T& value) {
  return to_basic<Value>(value);
}

// The text writer: compact JSON, members in declared order.
template <class T>
void write_json(const T& value, std::string& out) {
  dump_to(out, to_basic<Ordered>(value));
}

template <class T>
std::string to_json_text(const T& value) {
  std::string out;
  write_json(value, out);
  return out;
}

}  // namespace orvane::json
