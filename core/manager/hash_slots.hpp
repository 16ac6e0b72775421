#pragma once
// A multimap from 64-bit hashes to slot numbers in one flat array (open addressing, linear
// probing): 8 bytes an entry where a node of a standard map costs 40 or more. An entry keeps 32
// bits of its hash, so what `find` offers is only a candidate the caller checks against its key.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::core {

class HashSlots {
 public:
  // `slot` is below UINT32_MAX, which marks a free entry.
  void insert(std::uint64_t hash, std::uint32_t slot) {
    if ((used_ + 1) * 5 > entries_.size() * 4) grow();
    place({tag_of(hash), slot});
    ++used_;
  }

  // Removes one entry that `insert(hash, slot)` put; none there, nothing happens.
  void erase(std::uint64_t hash, std::uint32_t slot) {
    if (entries_.empty()) return;
    const Entry gone{tag_of(hash), slot};
    auto i = home(gone.tag);
    for (; entries_[i].slot != gone.slot || entries_[i].tag != gone.tag; i = next(i)) {
      if (entries_[i].slot == kFree) return;
    }
    // Entries behind the gap move into it unless that would put them before their home, so every
    // entry stays reachable from its home without marks for removed ones.
    for (auto j = next(i); entries_[j].slot != kFree; j = next(j)) {
      if (distance(home(entries_[j].tag), j) >= distance(i, j)) {
        entries_[i] = entries_[j];
        i = j;
      }
    }
    entries_[i] = Entry{};
    // An empty index gives its memory back: a long queue that ran through leaves nothing behind.
    if (--used_ == 0) entries_ = std::vector<Entry>();
  }

  // The first slot filed under `hash` that `accept(slot)` takes.
  template <class Accept>
  std::optional<std::uint32_t> find(std::uint64_t hash, Accept accept) const {
    if (entries_.empty()) return std::nullopt;
    const auto tag = tag_of(hash);
    for (auto i = home(tag); entries_[i].slot != kFree; i = next(i)) {
      if (entries_[i].tag == tag && accept(entries_[i].slot)) return entries_[i].slot;
    }
    return std::nullopt;
  }

  std::size_t size() const { return used_; }

 private:
  static constexpr std::uint32_t kFree = UINT32_MAX;
  struct Entry {
    std::uint32_t tag = 0;
    std::uint32_t slot = kFree;
  };

  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash ^ (hash >> 32)); }
  // The array is a power of two long.
  std::size_t home(std::uint32_t tag) const { return tag & (entries_.size() - 1); }
  std::size_t next(std::size_t i) const { return (i + 1) & (entries_.size() - 1); }
  std::size_t distance(std::size_t from, std::size_t to) const { return (to - from) & (entries_.size() - 1); }

  void place(Entry entry) {
    auto i = home(entry.tag);
    while (entries_[i].slot != kFree) i = next(i);
    entries_[i] = entry;
  }
  // At most four fifths used: probes stay short.
  void grow() {
    const auto old = std::exchange(entries_, std::vector<Entry>(std::max<std::size_t>(16, entries_.size() * 2)));
    for (const auto& entry : old) {
      if (entry.slot != kFree) place(entry);
    }
  }

  std::vector<Entry> entries_;
  std::size_t used_ = 0;
};

}  // namespace orvane::core
