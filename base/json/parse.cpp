// A small strict JSON parser building nlohmann values directly. nlohmann's own parser reads "-0" as
// the integer 0 and silently keeps the last of repeated keys; both matter to our readers.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/json/value_text.hpp"
#include "base/unicode.hpp"

namespace orvane::json {
namespace {

// Recursive descent over one text. Each `parse_*` method for a value starts with `i_` on the first
// character of its construct and leaves it just past the end. A false return means `err_` is set,
// and callers pass it straight up, so the first error is the one reported. One object serves one
// `run`: `i_` is not rewound and `err_` is moved out.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : s_(text), opt_(options) {}

  std::expected<Value, ParseError> run() {
    Value v;
    skip_ws();
    if (!parse_value(v, 0)) return std::unexpected(std::move(err_));
    skip_ws();
    // Only white space may follow the value: `1 2` reads the 1 and fails at the 2.
    if (i_ != s_.size()) {
      fail("trailing characters");
      return std::unexpected(std::move(err_));
    }
    return v;
  }

 private:
  std::string_view s_;
  // Only referred to, like the text, so both must outlive `run`.
  const ParseOptions& opt_;
  std::size_t i_ = 0;
  ParseError err_;

  bool fail(std::string_view what) { return fail_at(what, i_); }

  // Scans from the start of the text, a cost paid only on failure. Columns count bytes from 1. At
  // the end of the text there is no character to point at, so the column stays on the last one:
  // `[1` fails at offset 2 with column 2.
  bool fail_at(std::string_view what, std::size_t at) {
    std::size_t line = 1, col = 0;
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    if (at < s_.size()) ++col;
    err_ = {fmt::format("{} at line {} column {}", what, line, col), at};
    return false;
  }

  bool eof() const { return i_ >= s_.size(); }
  // Does not check for the end, so `eof()` has to be ruled out first.
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  bool literal(std::string_view word, Value v, Value& out) {
    // `substr` stops at the end of the text, so a cut-off `tru` merely compares unequal. What
    // follows the word is left to the caller: `truex` fails at the `x`.
    if (s_.substr(i_, word.size()) != word) return fail("expected value");
    i_ += word.size();
    out = std::move(v);
    return true;
  }

  // `depth` is the number of containers open around this value; only `{` and `[` raise it.
  bool parse_value(Value& out, std::size_t depth) {
    if (eof()) return fail("EOF while parsing a value");
    switch (peek()) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string str;
        if (!parse_string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't':
        return literal("true", true, out);
      case 'f':
        return literal("false", false, out);
      case 'n':
        return literal("null", nullptr, out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
        return fail("expected value");
    }
  }

  bool parse_array(Value& out, std::size_t depth) {
    // Checked before any element is read, which bounds the recursion through `parse_value`. With a
    // limit of 2, `[[1]]` passes and `[[[` fails at its third bracket.
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    ++i_;
    out = Value::array();
    skip_ws();
    // The empty array is settled here, so the loop can demand a value after every comma and `[1,]`
    // is refused.
    if (!eof() && peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_ws();
      Value element;
      if (!parse_value(element, depth)) return false;
      out.push_back(std::move(element));
      skip_ws();
      if (eof()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, std::size_t depth) {
    if (depth > opt_.max_depth) return fail("recursion limit exceeded");
    ++i_;
    out = Value::object();
    // The underlying map, whose `try_emplace` reports whether the name was new.
    auto& members = out.get_ref<Value::object_t&>();
    skip_ws();
    if (!eof() && peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      // Also refuses a trailing comma: in `{"a":1,}` the `}` stands where a key must start.
      if (peek() != '"') return fail("key must be a string");
      // Kept so that a duplicate is reported at its key, although it is noticed only after the
      // value.
      std::size_t key_at = i_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++i_;
      skip_ws();
      Value member;
      if (!parse_value(member, depth)) return false;
      // The value is parsed before the name is entered, so a malformed value is reported ahead of
      // a repeated name. When repeats are allowed, the assignment below replaces the earlier
      // value: `{"a":1,"a":2}` keeps 2.
      auto [it, inserted] = members.try_emplace(std::move(key));
      if (!inserted && opt_.reject_duplicate_keys) {
        err_ = {fmt::format("duplicate field `{}`", it->first), key_at};
        return false;
      }
      it->second = std::move(member);
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  // Walks the JSON grammar first and converts the span afterwards, because `from_chars` alone
  // would take forms that JSON forbids, such as `1.` or `01`.
  bool parse_number(Value& out) {
    const std::size_t start = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (eof()) return fail("EOF while parsing a value");
    // A leading 0 ends the integer part, so `01` reads as 0 and the caller fails at the 1.
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return fail("invalid number");
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      if (eof() || peek() < '0' || peek() > '9') return fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof() || peek() < '0' || peek() > '9') return fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        // Above 2^64-1 this reports out of range and the number falls through to the float
        // conversion: 18446744073709551616 becomes a double.
        if (std::from_chars(first, last, u).ec == std::errc{}) {
          out = u;
          return true;
        }
      } else {
        std::int64_t n = 0;
        // `-0` parses to 0 here and is turned away, since an integer would lose the sign that a
        // double keeps.
        if (std::from_chars(first, last, n).ec == std::errc{} && n != 0) {
          out = n;
          return true;
        }
      }
      // -0 and integers outside both ranges are floats.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; strtod tells them apart.
      d = std::strtod(std::string(first, last).c_str(), nullptr);
      // `1e400` comes back infinite and is refused at its first character; `1e-400` comes back as
      // zero or a tiny number and is accepted.
      if (std::isinf(d)) return fail_at("number out of range", start);
    } else if (ec != std::errc{} || ptr != last) {
      return fail_at("invalid number", start);
    }
    out = d;
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& out) {
    // `i_` never passes the end, so the subtraction cannot wrap. Too few characters count as the
    // end of the text, even if one of them is no hex digit.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_digit(s_[i_]);
      if (h < 0) return fail("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return true;
  }


  // Entered with `i_` just past the backslash; appends the one character the escape stands for.
  bool parse_escape(std::string& out) {
    if (eof()) return fail("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default:
        // Steps back so the error points at the unknown escape letter, not behind it.
        --i_;
        return fail("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    // A low surrogate cannot come first; a high one must be followed directly by a second escape
    // that holds a low one.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(i_, 2) != "\\u") return fail("unexpected end of hex escape");
      i_ += 2;
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    base::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // Length of the well-formed UTF-8 sequence at i_, or 0.
  std::size_t utf8_length() const {
    // Reads without a bounds check: `cont` compares `k` with `left` first, and the caller has
    // ruled out the end for byte 0.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    const std::size_t left = s_.size() - i_;
    const unsigned char c = b(0);
    auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
      if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // Below 90 the code point would fit in three bytes, making this form overlong.
      if (c == 0xF0 && b(1) < 0x90) return 0;
      // F4 90 would start at U+110000, past the last code point U+10FFFF.
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Appends the decoded content to `out`, without the quotes. Runs of plain ASCII are copied in
  // one go; the scan stops only at a quote, a backslash, a control character or a non-ASCII byte,
  // each handled below before the next run.
  bool parse_string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      std::size_t run = i_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (eof()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!parse_escape(out)) return false;
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      std::size_t n = utf8_length();
      if (n == 0) return fail("invalid unicode code point");
      // The sequence has been checked whole, so its bytes are copied unchanged.
      out.append(s_.data() + i_, n);
      i_ += n;
    }
  }
};

}  // namespace

// The result owns copies of its strings, so `text` need not outlive the call.
std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

namespace {

// The library's own writer, for what ours leaves to it (floats, binary values).
template <class J>
void serialize_into(std::string& out, const J& value) {
  nlohmann::detail::serializer<J> writer(nlohmann::detail::output_adapter<char>(out), ' ', J::error_handler_t::replace);
  // No pretty-printing, no escaping of non-ASCII characters, no indentation.
  writer.dump(value, false, false, 0);
}

// The library's compact text, byte for byte, without its per-call set-up: a reply of a few members
// cost more in that set-up than in writing.
template <class J>
void write_compact(std::string& out, const J& value) {
  // Appends to the one `out` at every level, so nested values need no strings of their own.
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      append_integer_text(out, value.template get<std::int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      // Needs its own branch: read as a signed number, 2^64-1 would come out as -1.
      append_integer_text(out, value.template get<std::uint64_t>());
      return;
    case nlohmann::detail::value_t::string:
      append_string_text(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_compact(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      // Iterators give the names along with the values, in the container's own order, so this one
      // loop serves both `Value` and `Ordered`.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string_text(out, it.key());
        out += ':';
        write_compact(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      // Applies per element: in `[1.5,2]` only the 1.5 takes this way, appended to the same `out`.
      serialize_into(out, value);
      return;
  }
}

}  // namespace

std::string dump(const Value& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string dump(const Ordered& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string dump_indented(const Value& value, int indent) {
  // The library writes the indented form itself; an indent of 0 gives line breaks without blanks,
  // and a negative one gives compact text.
  return value.dump(indent, ' ', false, Value::error_handler_t::replace);
}

// Appends without clearing `out`, so a caller can build a longer text around the value.
void dump_to(std::string& out, const Value& value) { write_compact(out, value); }
void dump_to(std::string& out, const Ordered& value) { write_compact(out, value); }

}  // namespace orvane::json
