#pragma once
// Settings as a plain map for the media readers: a key that is not in it has no value (null).

#include <map>
#include <string>
#include <string_view>

#include "core/settings/reader.hpp"

namespace orvane::test {

class FakeSettings : public core::SettingReader {
 public:
  FakeSettings() = default;
  FakeSettings(std::initializer_list<std::pair<const std::string, json::Value>> values) : values_(values) {}
  json::Value setting(std::string_view key) const override {
    const auto it = values_.find(std::string(key));
    return it == values_.end() ? json::Value(nullptr) : it->second;
  }

 private:
  std::map<std::string, json::Value> values_;
};

}  // namespace orvane::test
