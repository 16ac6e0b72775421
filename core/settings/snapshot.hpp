#pragma once
// Several settings read in one statement, for a step that needs many of them at once (a start
// reads ten): each single read would take the database lock and run a query of its own. A key
// outside the set is read from the store as usual.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings/store.hpp"

namespace orvane::core {

class SettingsSnapshot final : public SettingReader {
 public:
  SettingsSnapshot(const SettingsStore& store, std::initializer_list<std::string_view> keys) : store_(store) {
    std::vector<std::string> names(keys.begin(), keys.end());
    // Unreadable as a whole: every key is then read on its own, as without the snapshot.
    if (auto read = store.settings(names)) values_ = std::move(*read);
  }

  json::Value setting(std::string_view key) const override {
    if (values_.is_object()) {
      if (auto it = values_.find(std::string(key)); it != values_.end()) return *it;
    }
    return store_.setting(key);
  }

 private:
  const SettingsStore& store_;
  proto::SettingsMap values_;
};

}  // namespace orvane::core
