#include "core/media/webvtt.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/decimal.hpp"

namespace orvane::core {
namespace {

using proto::EngineError;

constexpr std::string_view kArrow = "-->";
constexpr std::uint64_t kMpegTsWrap = std::uint64_t{1} << 33;
constexpr std::size_t kMaxHourDigits = 9;  // keeps every time far inside 64 bits

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Lines split at CR LF, CR or LF, as the format allows all three.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::optional<std::int64_t> two_digits_below_60(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  const auto value = base::parse_decimal<std::uint32_t>(text);
  if (!value || *value > 59 || text.front() == '+') return std::nullopt;
  return *value;
}

// "[hh:]mm:ss.ttt": hours of two digits or more, minutes and seconds below 60, three digits of
// milliseconds.
std::optional<std::int64_t> parse_time(std::string_view text) {
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != 3) return std::nullopt;
  const auto millis_text = text.substr(dot + 1);
  if (millis_text.front() == '+') return std::nullopt;
  const auto millis = base::parse_decimal<std::uint32_t>(millis_text);
  if (!millis) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(0, dot);
  for (auto colon = rest.find(':'); colon != std::string_view::npos; colon = rest.find(':')) {
    fields.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  fields.push_back(rest);
  if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
  std::int64_t hours = 0;
  if (fields.size() == 3) {
    const auto h = fields[0];
    if (h.size() < 2 || h.size() > kMaxHourDigits || h.front() == '+') return std::nullopt;
    const auto value = base::parse_decimal<std::uint64_t>(h);
    if (!value) return std::nullopt;
    hours = static_cast<std::int64_t>(*value);
  }
  const auto minutes = two_digits_below_60(fields[fields.size() - 2]);
  const auto seconds = two_digits_below_60(fields.back());
  if (!minutes || !seconds) return std::nullopt;
  return ((hours * 60 + *minutes) * 60 + *seconds) * 1000 + *millis;
}

// "start --> end [settings]"; none for anything else.
std::optional<WebVttCue> parse_timing(std::string_view line) {
  const auto arrow = line.find(kArrow);
  if (arrow == std::string_view::npos) return std::nullopt;
  const auto start = parse_time(trim_blanks(line.substr(0, arrow)));
  auto rest = line.substr(arrow + kArrow.size());
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  const auto end_length = std::find_if(rest.begin(), rest.end(), is_blank) - rest.begin();
  const auto end = parse_time(rest.substr(0, static_cast<std::size_t>(end_length)));
  if (!start || !end || *end < *start) return std::nullopt;
  WebVttCue cue;
  cue.start_ms = *start;
  cue.end_ms = *end;
  cue.settings = std::string(trim_blanks(rest.substr(static_cast<std::size_t>(end_length))));
  return cue;
}

// "MPEGTS:n,LOCAL:time" in either order; none when either is missing or malformed.
std::optional<WebVttTimestampMap> parse_timestamp_map(std::string_view value) {
  std::optional<std::uint64_t> mpegts;
  std::optional<std::int64_t> local;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto item = trim_blanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (item.starts_with("MPEGTS:")) {
      const auto ticks = base::parse_decimal<std::uint64_t>(item.substr(7));
      if (!ticks) return std::nullopt;
      mpegts = *ticks % kMpegTsWrap;
    } else if (item.starts_with("LOCAL:")) {
      local = parse_time(item.substr(6));
      if (!local) return std::nullopt;
    }
  }
  if (!mpegts || !local) return std::nullopt;
  return WebVttTimestampMap{*mpegts, *local};
}

// The signature line: "WEBVTT" alone or followed by a blank and anything.
bool is_signature(std::string_view line) {
  return line.starts_with("WEBVTT") && (line.size() == 6 || is_blank(line[6]));
}

// Ticks from `from` to `to` on the 33-bit clock, the shorter way round.
std::int64_t clock_distance(std::uint64_t from, std::uint64_t to) {
  auto d = static_cast<std::int64_t>((to + kMpegTsWrap - from) % kMpegTsWrap);
  if (d > static_cast<std::int64_t>(kMpegTsWrap / 2)) d -= static_cast<std::int64_t>(kMpegTsWrap);
  return d;
}

}  // namespace

proto::Result<WebVttDocument> parse_webvtt(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto lines = split_lines(text);
  if (lines.empty() || !is_signature(lines.front())) return std::unexpected(EngineError::invalid("not a WebVTT text"));
  WebVttDocument doc;
  std::size_t i = 1;
  // The header runs to the first blank line; a timing line there starts the cues early.
  for (; i < lines.size() && !lines[i].empty() && lines[i].find(kArrow) == std::string_view::npos; ++i) {
    if (lines[i].starts_with("X-TIMESTAMP-MAP=") && !doc.timestamp_map) {
      doc.timestamp_map = parse_timestamp_map(lines[i].substr(16));
    }
  }
  while (i < lines.size()) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    // A block: an optional id line, then the timing line; anything else (NOTE, STYLE, REGION, a
    // malformed cue) is skipped to the next blank line.
    std::optional<WebVttCue> cue;
    if (lines[i].find(kArrow) != std::string_view::npos) {
      cue = parse_timing(lines[i]);
      ++i;
    } else if (i + 1 < lines.size() && lines[i + 1].find(kArrow) != std::string_view::npos) {
      cue = parse_timing(lines[i + 1]);
      i += 2;
    } else {
      ++i;
    }
    // A line with an arrow ends the cue's text and starts the next block.
    std::vector<std::string_view> body;
    for (; i < lines.size() && !lines[i].empty() && lines[i].find(kArrow) == std::string_view::npos; ++i) {
      body.push_back(lines[i]);
    }
    if (!cue) continue;
    for (std::size_t k = 0; k < body.size(); ++k) {
      if (k) cue->text.push_back('\n');
      cue->text.append(body[k]);
    }
    doc.cues.push_back(std::move(*cue));
  }
  return doc;
}

std::string webvtt_time(std::int64_t ms) {
  ms = std::max<std::int64_t>(ms, 0);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string join_webvtt_segments(const std::vector<WebVttDocument>& segments) {
  std::string out = "WEBVTT\n\n";
  std::optional<WebVttTimestampMap> reference;
  std::int64_t offset = 0;  // a segment without a map keeps the one before it
  std::vector<WebVttCue> previous;
  for (const auto& segment : segments) {
    if (const auto& map = segment.timestamp_map) {
      if (!reference) reference = map;
      offset = clock_distance(reference->mpegts, map->mpegts) / 90 - map->local_ms + reference->local_ms;
    }
    std::vector<WebVttCue> written;
    for (auto cue : segment.cues) {
      cue.start_ms += offset;
      cue.end_ms += offset;
      if (cue.end_ms <= 0 && cue.start_ms < 0) continue;
      cue.start_ms = std::max<std::int64_t>(cue.start_ms, 0);
      if (std::find(previous.begin(), previous.end(), cue) != previous.end()) continue;
      out += webvtt_time(cue.start_ms) + " --> " + webvtt_time(cue.end_ms);
      if (!cue.settings.empty()) out += " " + cue.settings;
      out += "\n" + cue.text + "\n\n";
      written.push_back(std::move(cue));
    }
    previous = std::move(written);
  }
  return out;
}

}  // namespace orvane::core
