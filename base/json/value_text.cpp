#include "base/json/value_text.hpp"

namespace orvane::json {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// The escape the compact writer uses for a byte under 0x20, '"' or '\\'; empty for a plain byte.
std::string_view named_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The library's writer, with its own UTF-8 check and replacement.
void library_string_text(std::string& out, std::string_view text) {
  nlohmann::detail::serializer<Value> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                             Value::error_handler_t::replace);
  writer.dump(Value(text), false, false, 0);
}

}  // namespace

void append_string_text(std::string& out, std::string_view text) {
  // Non-ASCII text keeps the library's own UTF-8 check and replacement.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      library_string_text(out, text);
      return;
    }
  }
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes not yet written
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (const auto named = named_escape(c); !named.empty()) {
      out += named;
    } else {
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

}  // namespace orvane::json
