#pragma once
// The logging facade every engine module writes through: a level, the module's target string
// ("orvaned", "orvane_core::manager"), a message and named fields. Console lines are redacted like
// stored entries; further sinks (the log store) attach with `add_sink`.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Field {
  std::string_view key;
  std::string value;
  bool text = true;  // false: a number or a flag, written in its plain form
};

// A number or flag field: `log::num("bytes", n)`.
template <class N>
  requires std::is_arithmetic_v<N>
Field num(std::string_view key, N value) {
  if constexpr (std::is_same_v<N, bool>) {
    return Field{key, value ? "true" : "false", false};
  } else {
    return Field{key, std::to_string(value), false};
  }
}

// The words that mark a field as a secret: its value is never written anywhere.
bool is_sensitive_field(std::string_view name);

// The message and the fields as one text ("message key=value ..."), secret fields as "key=***".
// With `download_id`, the first text field named "id" or "download_id" goes there instead of
// into the text. Not yet redacted.
std::string render_fields(std::string_view message, std::span<const Field> fields,
                          std::optional<std::string>* download_id = nullptr);

struct Record {
  std::int64_t ts_ms = 0;
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Directives of the form "info" or "warn,orvane_core::net=debug": a default level and levels per
// target prefix (the longest matching prefix wins). "off" silences.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;

 private:
  int default_level_ = static_cast<int>(Level::Info);
  std::vector<std::pair<std::string, int>> targets_;
};

// The console filter from the environment variable (absent or unreadable: "info").
inline constexpr const char* kFilterVariable = "ORVANE_LOG";
Filter filter_from_environment();
// Colours unless NO_COLOR holds a non-empty text.
bool colour_from_environment();

// Installs the console output on standard output. Until called, nothing is written to the console.
void init_console(Filter filter, bool colour);

using Sink = std::function<void(const Record&)>;
// Sinks see every record, whatever the console filter says; each applies its own.
void add_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// One console line without colour, as `init_console` would write it (redacted).
std::string format_line(const Record& record);

}  // namespace orvane::log
