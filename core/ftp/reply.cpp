/*
 * Reads values out of FTP server bytes without doing any input or output. The scan keeps no state
 * between calls: the caller passes everything received so far, removes the consumed bytes once a
 * reply is ready, and otherwise appends more and scans again from the start. The other parsers
 * work on the text of a finished reply.
 */
#include "core/ftp/reply.hpp"

#include <charconv>

namespace orvane::core::ftp {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The line starting at `from` without its line end, and where the next one starts; none when the
// buffer holds no "\n" after `from`.
struct Line {
  std::string_view text;
  std::size_t next = 0;
};
std::optional<Line> line_at(std::string_view buffer, std::size_t from) {
  const std::size_t end = buffer.find('\n', from);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = buffer.substr(from, end - from);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // "220 hi\r\n" scanned from 0 gives the text "220 hi" and 8 as the next start. The text is a
  // view and lives only as long as the buffer is unchanged.
  return Line{text, end + 1};
}

bool has_code(std::string_view line) {
  // The separator is required, so a bare "220" line does not pass.
  return line.size() >= 4 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) &&
         (line[3] == ' ' || line[3] == '-');
}

template <class T>
std::optional<T> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for T sets ec, so it gives no value instead of a wrapped one.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

ReplyScan scan_reply(std::string_view buffer) {
  ReplyScan scan;
  const std::string_view window = buffer.substr(0, kMaxReplyBytes);
  const auto malformed = [&] {
    scan.status = ReplyScan::Status::Malformed;
    return scan;
  };
  // With exactly kMaxReplyBytes buffered and no end found the scan still waits; one byte more
  // makes the reply malformed.
  const auto need_more = [&] { return buffer.size() > kMaxReplyBytes ? malformed() : scan; };

  const auto first = line_at(window, 0);
  if (!first) {
    // A partial first line can already be judged.
    if (window.size() >= 4 && !has_code(window)) return malformed();
    return need_more();
  }
  if (!has_code(first->text) || first->text[0] == '0' || first->text[0] > '5') return malformed();
  const std::string_view code = first->text.substr(0, 3);
  Line last = *first;
  if (first->text[3] == '-') {
    // Intermediate lines may hold anything; the reply ends at the code followed by a space.
    for (;;) {
      const auto line = line_at(window, last.next);
      if (!line) return need_more();
      last = *line;
      // After "211-Features", a line " SIZE" or "211-more" goes on and "211 End" finishes the
      // reply.
      if (last.text.size() >= 4 && last.text.substr(0, 3) == code && last.text[3] == ' ') break;
    }
  }
  scan.status = ReplyScan::Status::Ready;
  scan.consumed = last.next;
  scan.reply.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  scan.reply.text = std::string(last.text.substr(4));
  return scan;
}

std::optional<std::uint64_t> size_from_reply(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::size_t start = text.size();
  while (start > 0 && !is_space(text[start - 1])) --start;
  // "1024" and "size 1024" both give 1024; empty text leaves an empty word and so no size.
  return digits_value<std::uint64_t>(text.substr(start));
}

std::optional<std::uint16_t> port_from_epsv_reply(std::string_view text) {
  const std::size_t open = text.find('(');
  // Guarantees that the three delimiters and one character after them can be read.
  if (open == std::string_view::npos || open + 5 > text.size()) return std::nullopt;
  const char delimiter = text[open + 1];
  if (delimiter < 33 || delimiter > 126 || is_digit(delimiter) || text[open + 2] != delimiter || text[open + 3] != delimiter) {
    return std::nullopt;
  }
  const std::size_t from = open + 4;
  const std::size_t close = text.find(delimiter, from);
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ')') return std::nullopt;
  // "(|||6446|)" has its digits from index 4 to the delimiter at 8, giving 6446. Parsing in 32
  // bits lets 70000 reach the range check below.
  const auto port = digits_value<std::uint32_t>(text.substr(from, close - from));
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace orvane::core::ftp
