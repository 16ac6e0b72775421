#pragma once
// Typed reads of single settings by key. A reader supplies the effective value by name; the
// getters take a key of the table, so a misspelt name does not compile, and give the key's type.

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "core/settings/keys.hpp"

namespace orvane::core {

class SettingReader {
 public:
  // The effective value of `key`; null for an unknown key or when it cannot be read.
  virtual json::Value setting(std::string_view key) const = 0;

  // `read_as`: a value the checks refuse reads as the default.
  template <class Value>
  Value get(SettingKey<Value> key) const {
    return read_as(key, setting(key.name));
  }

  // A text whose empty value means "not set".
  std::optional<std::string> get_if_set(TextKey key) const {
    auto text = get(key);
    if (text.empty()) return std::nullopt;
    return text;
  }

 protected:
  ~SettingReader() = default;
};

}  // namespace orvane::core
