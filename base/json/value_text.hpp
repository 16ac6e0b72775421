#pragma once
// The value writer's text without the value: `append_value_text(out, x)` appends exactly the bytes
// of `dump(to_json_value(x))` (members of every object in their keys' byte order), walking the
// record tables instead of building a `Value` of maps first. A page of thousands of records is
// written this way at a fraction of the cost; anything the walk does not know goes through the
// `Value` path, so the bytes never differ.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/record.hpp"

namespace orvane::json {

// A JSON string as `dump` writes it: the escapes of the compact form, invalid UTF-8 replaced.
void append_string_text(std::string& out, std::string_view text);

template <class T>
void append_value_text(std::string& out, const T& value);

// An integer in decimal, as every JSON writer here writes it.
template <class T>
void append_integer_text(std::string& out, T value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

namespace detail {

template <class R>
using AppendFn = void (*)(std::string&, const R&);

template <class R, std::size_t I>
void append_field(std::string& out, const R& record) {
  using F = std::remove_cvref_t<decltype(std::get<I>(RecordSpec<R>::fields()))>;
  append_value_text(out, record.*F::member);
}

// A record's members in key order, each with its `"key":` text (after a comma but for the first).
template <class R>
struct TextPlan {
  static constexpr std::size_t n = field_count<R>;
  std::array<std::string, n> prefix{};
  std::array<AppendFn<R>, n> append{};

  TextPlan() {
    const auto& order = Plan<R>::get();
    std::array<AppendFn<R>, n> by_field{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((by_field[I] = &append_field<R, I>), ...);
    }(std::make_index_sequence<n>{});
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = order.by_key[k];
      if (k > 0) prefix[k] = ",";
      append_string_text(prefix[k], order.keys[i]);
      prefix[k] += ':';
      append[k] = by_field[i];
    }
  }

  static const TextPlan& get() {
    static const TextPlan plan;
    return plan;
  }
};

}  // namespace detail

// Mirrors `to_basic` branch by branch.
template <class T>
void append_value_text(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, Value>) {
    dump_to(out, value);
  } else if constexpr (std::is_same_v<T, Ordered>) {
    dump_to(out, Value(value));
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    if (!std::isfinite(value)) {
      out += "null";
    } else {
      dump_to(out, Value(static_cast<double>(value)));
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    append_integer_text(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_string_text(out, value);
  } else if constexpr (TextEnum<T>) {
    append_string_text(out, enum_text(value));
  } else if constexpr (JsonRecord<T>) {
    const auto& plan = detail::TextPlan<T>::get();
    out += '{';
    for (std::size_t k = 0; k < plan.n; ++k) {
      out += plan.prefix[k];
      plan.append[k](out, value);
    }
    out += '}';
  } else if constexpr (requires { value.has_value(); *value; }) {
    if (!value) {
      out += "null";
    } else {
      append_value_text(out, *value);
    }
  } else if constexpr (requires { value.begin()->first; value.begin()->second; }) {
    // As a Value's object: by key bytes, and the last of equal keys wins.
    std::vector<decltype(&*value.begin())> members;
    for (const auto& member : value) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && std::string_view(members[i + 1]->first) == std::string_view(members[i]->first)) {
        continue;
      }
      if (!first) out += ',';
      first = false;
      append_string_text(out, members[i]->first);
      out += ':';
      append_value_text(out, members[i]->second);
    }
    out += '}';
  } else {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      append_value_text(out, element);
    }
    out += ']';
  }
}

template <class T>
std::string to_value_text(const T& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

}  // namespace orvane::json
