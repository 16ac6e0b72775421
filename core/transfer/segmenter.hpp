#pragma once
// How a file of known size is cut into byte ranges, which range a free connection takes next, and
// the list of ranges that the connections of one transfer share.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane::core::transfer {

// No first cut is smaller than this unless the file is, and nothing smaller is split.
inline constexpr std::uint64_t kSegmentUnit = std::uint64_t{1} << 21;

struct Segment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t done = 0;
  bool active = false;  // held by a worker; never stored

  std::uint64_t next() const { return start + done; }
  bool complete() const { return next() >= end + 1; }
  std::uint64_t remaining() const { return complete() ? 0 : end + 1 - next(); }
  bool operator==(const Segment&) const = default;
};

// The first cut: min(size >> 21, connections) equal segments (one below 2 MiB), the last taking the
// remainder; none for an empty file.
std::vector<Segment> split_segments(std::uint64_t size, std::uint64_t connections);

// The segment the caller works on next, marked active: the first free unfinished one, else the
// upper half of the active segment with the most left (the later one on a tie) when 2 MiB or more
// of it remain. The caller holds the list's lock.
std::optional<std::size_t> next_segment(std::vector<Segment>& segments);

// The segments of one transfer behind one lock, held for a few field reads and writes each time.
class SegmentList {
 public:
  explicit SegmentList(std::vector<Segment> segments) : segments_(std::move(segments)) {}
  SegmentList(const SegmentList&) = delete;
  SegmentList& operator=(const SegmentList&) = delete;

  std::optional<std::size_t> take();
  Segment get(std::size_t index) const;
  // Bytes still missing before the segment's end as it stands now (a split may have lowered it).
  std::uint64_t remaining(std::size_t index) const;

  struct Written {
    bool complete = false;
    std::uint64_t end = 0;  // the segment's end now
  };
  Written add_done(std::size_t index, std::uint64_t bytes);
  // Marks the segment free again and gives its done count.
  std::uint64_t release(std::size_t index);

  std::vector<Segment> snapshot() const;
  bool all_complete() const;
  std::uint64_t done_total() const;
  // An upper bound on the workers that could hold a segment at once: a split never leaves less than
  // half of `kSegmentUnit` to either side, so a segment can feed no more workers than that many
  // halves of its missing bytes; an unfinished segment feeds at least one.
  std::uint64_t most_workers() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Segment> segments_;
};

}  // namespace orvane::core::transfer
