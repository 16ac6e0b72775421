/*
 * Writes the resume records as JSON, reads them back and derives the progress figures from them.
 * Reader is a small cursor that the record functions drive token by token; the first thing it
 * refuses makes the whole parse yield none, so no partial state gets out. A loaded state still has
 * to pass match_stream_state against the current plan before its counts mean anything, and
 * fresh_stream_state gives the starting records for a plan. Saving replaces the file as a whole.
 */
#include "core/streams/state.hpp"


#include <fmt/format.h>

#include "platform/files.hpp"

namespace orvane::core::streams {
namespace {

// Deeper nesting inside a skipped value is refused rather than followed.
constexpr int kMaxSkipDepth = 32;

// A cursor over the text; every reader returns false on anything it does not accept.
class Reader {
 public:
  // Holds only a view, so the text must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  void space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  }
  bool at_end() const { return pos_ == text_.size(); }
  // The end reads as a NUL, which no caller asks take() for, so take() fails there without a
  // bounds check of its own.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool take(char c) {
    space();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // A non-negative integer of at most 64 bits, without fraction or exponent.
  std::optional<std::uint64_t> number() {
    space();
    const auto start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so the value cannot wrap. The largest 64-bit number ends in 5:
      // after 1844674407370955161 a digit 5 is accepted and a 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++pos_;
    }
    // Refuses an empty run of digits and a leading zero: "0" passes, "007" does not.
    if (pos_ == start || (text_[start] == '0' && pos_ - start > 1)) return std::nullopt;
    const char next = peek();
    // Without this, "2.5" would be read as 2 with the rest left for the next token.
    if (next == '.' || next == 'e' || next == 'E') return std::nullopt;
    return value;
  }

  // A string's content; escapes decoded where they are ASCII, anything else kept as a byte that
  // matches no key.
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      if (e == 'u') {
        const auto code = hex4();
        if (!code) return std::nullopt;
        out.push_back(*code < 0x80 ? static_cast<char>(*code) : '\xff');
        continue;
      }
      // The two strings pair up by position: 'n' is at index 5 in the first, and index 5 of the
      // second is the line feed.
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      const auto at = kFrom.find(e);
      if (at == std::string_view::npos) return std::nullopt;
      out.push_back(kTo[at]);
    }
    return std::nullopt;
  }

  // Any one JSON value, read and dropped.
  bool skip_value(int depth = 0) {
    // Each nested container adds a level of recursion, so the limit bounds the stack that a
    // skipped value can use.
    if (depth > kMaxSkipDepth) return false;
    space();
    const char c = peek();
    if (c == '"') return string().has_value();
    if (c == '[' || c == '{') return skip_container(depth);
    for (std::string_view word : {"true", "false", "null"}) {
      // Only the word itself is matched; in "trueish" the leftover letters fail at the caller,
      // which expects a comma or a closing bracket.
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return true;
      }
    }
    return skip_number();
  }

 private:
  std::optional<unsigned> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(d);
    }
    return value;
  }

  bool digits() {
    const auto start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool skip_number() {
    if (peek() == '-') ++pos_;
    if (!digits()) return false;
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // The caller has already seen the opening bracket. The empty container is settled first, so
  // after a comma another entry must follow: "[1,]" fails because no value starts with ']'.
  bool skip_container(int depth) {
    const bool object = peek() == '{';
    const char close = object ? '}' : ']';
    ++pos_;
    if (take(close)) return true;
    do {
      if (object && (!string() || !take(':'))) return false;
      if (!skip_value(depth + 1)) return false;
    } while (take(','));
    return take(close);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Entered after the '[' was taken. Position gives the meaning: [4,2,101] is segs 4, done 2, bytes
// 101.
std::optional<TrackState> read_array_record(Reader& in) {
  TrackState r;
  std::uint64_t* fields[] = {&r.segs, &r.done, &r.bytes};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0 && !in.take(',')) return std::nullopt;
    const auto value = in.number();
    if (!value) return std::nullopt;
    *fields[i] = *value;
  }
  if (!in.take(']')) return std::nullopt;
  return r;
}

std::optional<TrackState> read_object_record(Reader& in) {
  TrackState r;
  bool seen[3] = {false, false, false};
  static constexpr std::string_view kKeys[] = {"segs", "done", "bytes"};
  std::uint64_t* fields[] = {&r.segs, &r.done, &r.bytes};
  if (in.take('}')) return std::nullopt;  // no keys at all
  do {
    const auto key = in.string();
    if (!key || !in.take(':')) return std::nullopt;
    std::size_t i = 0;
    while (i < 3 && kKeys[i] != *key) ++i;
    if (i == 3) {
      if (!in.skip_value()) return std::nullopt;
      // In a do-while, continue goes to the condition, so the comma after the skipped value is
      // still consumed.
      continue;
    }
    const auto value = in.number();
    // The seen flags catch a repeated key here and a missing one after the loop; a zero in the
    // record could not tell missing from stored.
    if (seen[i] || !value) return std::nullopt;
    seen[i] = true;
    *fields[i] = *value;
  } while (in.take(','));
  if (!in.take('}') || !seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  return r;
}

std::optional<TrackState> read_record(Reader& in) {
  if (in.take('[')) return read_array_record(in);
  if (in.take('{')) return read_object_record(in);
  return std::nullopt;
}

}  // namespace

std::string stream_state_text(const StreamState& state) {
  std::string out = "[";
  for (const auto& r : state) {
    // More than the opening bracket means a record is already there, so a comma goes before every
    // record but the first.
    if (out.size() > 1) out.push_back(',');
    out += fmt::format(R"({{"segs":{},"done":{},"bytes":{}}})", r.segs, r.done, r.bytes);
  }
  out.push_back(']');
  return out;
}

std::optional<StreamState> parse_stream_state(std::string_view text) {
  Reader in(text);
  if (!in.take('[')) return std::nullopt;
  StreamState state;
  // "[]" is a valid state with no tracks. Once a comma is taken a record must follow, which is how
  // a trailing comma fails.
  if (!in.take(']')) {
    do {
      auto record = read_record(in);
      if (!record) return std::nullopt;
      state.push_back(*record);
    } while (in.take(','));
    if (!in.take(']')) return std::nullopt;
  }
  in.space();
  if (!in.at_end()) return std::nullopt;
  return state;
}

proto::Result<void> save_stream_state(const std::filesystem::path& path, const StreamState& state) {
  auto written = platform::replace_file(path, stream_state_text(state));
  if (!written) return std::unexpected(proto::EngineError::io(written.error()));
  return {};
}

std::optional<StreamState> load_stream_state(const std::filesystem::path& path) {
  const auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return parse_stream_state(*text);
}

std::optional<StreamState> match_stream_state(std::optional<StreamState> loaded, std::span<const StreamTrack> tracks) {
  if (!loaded || loaded->size() != tracks.size()) return std::nullopt;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& r = (*loaded)[i];
    // A plan that now has 5 segments where the record says 4 drops every track's progress, not
    // just this one's. Keeping done within segs also means that segs - done cannot wrap.
    if (r.segs != tracks[i].segments.size() || r.done > r.segs) return std::nullopt;
  }
  return loaded;
}

StreamState fresh_stream_state(std::span<const StreamTrack> tracks) {
  StreamState state;
  for (const auto& t : tracks) state.push_back({t.segments.size(), 0, 0});
  return state;
}

// The average is taken over all tracks together and in whole bytes: segs 4, done 2, bytes 101
// gives 101 / 2 = 50, so a size of 200. The zero test guards the division before any segment is
// done.
StreamFigures stream_figures(const StreamState& state) {
  std::uint64_t segs = 0, done = 0, bytes = 0;
  for (const auto& r : state) {
    segs += r.segs;
    done += r.done;
    bytes += r.bytes;
  }
  return {bytes, done == 0 ? 0 : segs * (bytes / done)};
}

// The two stores are separate, so a reader between them can see the new downloaded count beside
// the old size.
void report_stream_progress(TaskProgress& progress, const StreamState& state) {
  const auto figures = stream_figures(state);
  progress.downloaded.store(figures.downloaded);
  progress.size.store(figures.size);
}

}  // namespace orvane::core::streams
