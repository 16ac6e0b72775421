#pragma once
// Reading typed values out of JSON with the system's fixed error texts, such as
// "invalid type: string \"x\", expected u32" or "missing field `url`".

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/json.hpp"

namespace orvane::json {

struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using Read = std::expected<T, ReadError>;

// How a value is named after "invalid type: " and "invalid value: ".
std::string describe(const Value& value);
// The fewest digits that read back to the same double: plain while 1e-5 <= |d| < 1e16 (whole values
// end in ".0"), else with an exponent ("1e16", "1.5e-7").
std::string format_float(double d);

ReadError invalid_type(const Value& value, std::string_view expected);
ReadError invalid_value(const Value& value, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_variant(std::string_view given, std::span<const std::string_view> names);
// "one of `a`, `b`, `c`", "`a` or `b`", "`a`".
std::string expected_variants(std::span<const std::string_view> names);

// Enumerations travel as their text. Specialise with
//   static constexpr std::array<std::string_view, N> names{...};   // in declared order
template <class E>
struct EnumNames;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <TextEnum E>
constexpr std::string_view enum_text(E e) {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive match against the names; nothing is trimmed.
template <TextEnum E>
constexpr std::optional<E> enum_parse(std::string_view text) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Inside an engine event an enumeration may also come as a one-member object holding {}; readers
// of events open this scope around their reading.
inline thread_local int g_enum_unit_object_depth = 0;

class EventEnumScope {
 public:
  EventEnumScope() { ++g_enum_unit_object_depth; }
  ~EventEnumScope() { --g_enum_unit_object_depth; }
  EventEnumScope(const EventEnumScope&) = delete;
  EventEnumScope& operator=(const EventEnumScope&) = delete;
};

// The enumeration from its text, or from an object whose single member is named by the text and
// holds null (or {} inside an EventEnumScope).
template <TextEnum E>
Read<E> read_enum(const Value& v) {
  const std::span<const std::string_view> names(EnumNames<E>::names);
  auto by_name = [&](const std::string& name) -> Read<E> {
    if (auto e = enum_parse<E>(name)) return *e;
    return std::unexpected(unknown_variant(name, names));
  };
  if (v.is_string()) return by_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    auto it = v.begin();
    auto e = by_name(it.key());
    if (!e) return e;
    const bool unit = it.value().is_null() ||
                      (g_enum_unit_object_depth > 0 && it.value().is_object() && it.value().empty());
    if (!unit) return std::unexpected(invalid_type(it.value(), "unit"));
    return e;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// Records: specialise RecordSpec<R> (see record.hpp).
template <class R>
struct RecordSpec;

template <class R>
concept JsonRecord = requires {
  { RecordSpec<R>::name } -> std::convertible_to<std::string_view>;
  RecordSpec<R>::fields();
};

template <class T>
struct ValueReader;

template <class T>
Read<T> read_value(const Value& v) {
  return ValueReader<T>::read(v);
}

template <>
struct ValueReader<std::string> {
  static Read<std::string> read(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ValueReader<bool> {
  static Read<bool> read(const Value& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct ValueReader<double> {
  static Read<double> read(const Value& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

template <>
struct ValueReader<Value> {
  static Read<Value> read(const Value& v) { return v; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ValueReader<T> {
  static constexpr auto word = [] {
    constexpr std::size_t bits = sizeof(T) * 8;
    std::array<char, 4> w{std::is_signed_v<T> ? 'i' : 'u', 0, 0, 0};
    if (bits < 10) {
      w[1] = static_cast<char>('0' + bits);
    } else {
      w[1] = static_cast<char>('0' + bits / 10);
      w[2] = static_cast<char>('0' + bits % 10);
    }
    return w;
  }();

  static Read<T> read(const Value& v) {
    const std::string_view expected(word.data());
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(v, expected));
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        return std::unexpected(invalid_value(v, expected));
      }
      return static_cast<T>(n);
    }
    return std::unexpected(invalid_type(v, expected));
  }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static Read<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = read_value<T>(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static Read<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    // The array is already in memory, but a record can be far larger than its JSON element.
    constexpr std::size_t kMaxReserve = (std::size_t{1} << 20) / sizeof(T) + 1;
    out.reserve(std::min(v.size(), kMaxReserve));
    for (const auto& element : v) {
      auto item = read_value<T>(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <>
struct ValueReader<std::map<std::string, std::string>> {
  static Read<std::map<std::string, std::string>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_string()) return std::unexpected(invalid_type(it.value(), "a string"));
      out.emplace_hint(out.end(), it.key(), it.value().get<std::string>());
    }
    return out;
  }
};

template <TextEnum E>
struct ValueReader<E> {
  static Read<E> read(const Value& v) { return read_enum<E>(v); }
};

}  // namespace orvane::json
