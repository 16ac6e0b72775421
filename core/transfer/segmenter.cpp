/*
 * Cuts a file of known size into inclusive byte ranges and deals them out to the workers of one
 * transfer. A worker calls take, reports its writes through add_done and ends with release, while
 * the resume saver copies the list with snapshot. The mutex is held for one call at a time, so an
 * end read earlier may have been lowered by a split since.
 */
#include "core/transfer/segmenter.hpp"

#include <algorithm>

namespace orvane::core::transfer {

std::vector<Segment> split_segments(std::uint64_t size, std::uint64_t connections) {
  std::vector<Segment> out;
  if (size == 0) return out;
  // For 5 MiB and 8 connections, 5242880 >> 21 is 2, so two segments of 2621440 bytes come out: 0
  // to 2621439 and 2621440 to 5242879.
  const std::uint64_t n = size < kSegmentUnit ? 1 : std::min(size >> 21, std::max<std::uint64_t>(connections, 1));
  const std::uint64_t len = size / n;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    out.push_back({i * len, i + 1 == n ? size - 1 : (i + 1) * len - 1, 0, false});
  }
  return out;
}

std::optional<std::size_t> next_segment(std::vector<Segment>& segments) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!segments[i].active && !segments[i].complete()) {
      segments[i].active = true;
      return i;
    }
  }
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!segments[i].active) continue;
    if (!chosen || segments[i].remaining() >= segments[*chosen].remaining()) chosen = i;
  }
  if (!chosen) return std::nullopt;
  Segment& victim = segments[*chosen];
  const std::uint64_t remaining = victim.remaining();
  if (remaining < kSegmentUnit) return std::nullopt;
  // With next() at 0 and 2097152 bytes left, mid is 1048576: the victim keeps 0 to 1048575 and the
  // new segment gets 1048576 to 2097151.
  const std::uint64_t mid = victim.next() + remaining / 2;
  const std::uint64_t old_end = victim.end;
  victim.end = mid - 1;
  // Appending keeps the indexes that workers already hold valid, but it may move the elements, so
  // `victim` must not be used after it.
  segments.push_back({mid, old_end, 0, true});
  return segments.size() - 1;
}

std::optional<std::size_t> SegmentList::take() {
  std::lock_guard lock(mutex_);
  return next_segment(segments_);
}

Segment SegmentList::get(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return segments_[index];
}

std::uint64_t SegmentList::remaining(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return segments_[index].remaining();
}

SegmentList::Written SegmentList::add_done(std::size_t index, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  Segment& s = segments_[index];
  s.done += bytes;
  return {s.complete(), s.end};
}

std::uint64_t SegmentList::release(std::size_t index) {
  std::lock_guard lock(mutex_);
  segments_[index].active = false;
  return segments_[index].done;
}

std::vector<Segment> SegmentList::snapshot() const {
  std::lock_guard lock(mutex_);
  return segments_;
}

bool SegmentList::all_complete() const {
  std::lock_guard lock(mutex_);
  return std::all_of(segments_.begin(), segments_.end(), [](const Segment& s) { return s.complete(); });
}

std::uint64_t SegmentList::done_total() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& s : segments_) total += s.done;
  return total;
}

std::uint64_t SegmentList::most_workers() const {
  constexpr std::uint64_t half = kSegmentUnit / 2;
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& s : segments_) {
    // Rounded up to halves of 1 MiB: 2.5 MiB missing counts as 3.
    if (!s.complete()) total += std::max<std::uint64_t>(1, (s.remaining() + half - 1) / half);
  }
  return total;
}

}  // namespace orvane::core::transfer
