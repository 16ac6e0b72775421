#pragma once
// Strict JSON reading and the two output forms used across the system.
//
// `Value` keeps object members sorted by name (plain byte order): every value the engine builds and
// sends is one. `Ordered` keeps the order of insertion: the declared-order text form.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

struct ParseOptions {
  // A key repeated in one object: keep its last value (false) or fail with "duplicate field `k`".
  bool reject_duplicate_keys = false;
  // Arrays and objects nested deeper than this fail the parse instead of exhausting the stack.
  std::size_t max_depth = 128;
};

struct ParseError {
  std::string message;  // "<what> at line L column C", or "duplicate field `k`"
  std::size_t offset = 0;
};

// Reads one JSON text (RFC 8259, UTF-8). A number without fraction and exponent is an integer when it
// fits 0..2^64-1 or -2^63..-1; every other number, and -0, is a float.
std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD, non-finite floats become null.
std::string dump(const Value& value);
std::string dump(const Ordered& value);
// The same with `indent` blanks per level, one member or element per line, no final line feed.
std::string dump_indented(const Value& value, int indent);
void dump_to(std::string& out, const Value& value);
void dump_to(std::string& out, const Ordered& value);

}  // namespace orvane::json
