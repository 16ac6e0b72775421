/*
 * Turns log calls into records, prints those that the console filter admits, and passes every
 * record to the sinks. One mutex guards the console settings and the sink list; `write` holds it
 * while it copies the sinks and builds the line, and lets go before it prints or calls a sink, so
 * a sink can call add_sink without deadlock. Sensitive fields are masked by name while the text is
 * rendered, and redaction then runs over the joined result. A record only views the caller's
 * message and fields, so a sink that keeps one must copy them.
 */
#include "log/log.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "log/redact.hpp"

namespace orvane::log {
namespace {

struct Console {
  Filter filter;
  bool colour = false;
};

struct State {
  std::mutex mutex;
  std::optional<Console> console;
  std::vector<Sink> sinks;
};

// Built on first use, so logging also works from the static initialisers of other source files.
State& state() {
  static State s;
  return s;
}

// Levels count up from Error = 0 to Trace = 4, so the -1 for "off" lies below them all and `level
// <= limit` admits nothing.
std::optional<int> parse_level(std::string_view word) {
  const std::string w = base::ascii_lower(word);
  if (w == "off") return -1;
  if (w == "error") return static_cast<int>(Level::Error);
  if (w == "warn") return static_cast<int>(Level::Warn);
  if (w == "info") return static_cast<int>(Level::Info);
  if (w == "debug") return static_cast<int>(Level::Debug);
  if (w == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Message and fields, as one text so that redaction sees secrets wherever they are.
std::string body(const Record& r) { return orvane::log::redact(render_fields(r.message, r.fields)); }

// Matched as substrings of the lowered name, so these must stay in lower case. "Set-Cookie" and
// "access_token" are caught, and so is a harmless "token_count".
constexpr std::array<std::string_view, 5> kSensitiveWords{"cookie", "authorization", "password", "token", "secret"};

}  // namespace

bool is_sensitive_field(std::string_view name) {
  const std::string lower = base::ascii_lower(name);
  return std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string render_fields(std::string_view message, std::span<const Field> fields,
                          std::optional<std::string>* download_id) {
  std::string out(message);
  for (const auto& f : fields) {
    // Once the optional is filled, later id fields stay in the text, so it should be empty on
    // entry. Number fields are not taken, as their `text` is false.
    if (download_id && !*download_id && f.text && (f.key == "id" || f.key == "download_id")) {
      *download_id = f.value;
      continue;
    }
    out += ' ';
    out += f.key;
    out += '=';
    out += is_sensitive_field(f.key) ? std::string_view("***") : std::string_view(f.value);
  }
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

// "warn,orvane_core::net=debug" sets the default to Warn and adds one target at Debug. Empty items
// are skipped, and a text with nothing else gives nullopt. One bad level after "=" rejects the
// whole text, and of several bare levels the last wins.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  bool any = false;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view item = base::trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level words are tried first, so a target that is itself called "debug" has to be written
      // with "=".
      if (auto level = parse_level(item)) {
        f.default_level_ = *level;
      } else {
        // A bare target means everything of it.
        f.targets_.emplace_back(std::string(item), static_cast<int>(Level::Trace));
      }
    } else {
      const auto target = base::trim(item.substr(0, eq));
      const auto level = parse_level(base::trim(item.substr(eq + 1)));
      if (target.empty() || !level) return std::nullopt;
      f.targets_.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

// A prefix counts only up to a "::" boundary: "orvane" covers "orvane::net" but not "orvaned".
// Between equal prefixes the later directive wins, because of the >=.
bool Filter::enabled(Level level, std::string_view target) const {
  int limit = default_level_;
  std::size_t best = 0;
  for (const auto& [prefix, lvl] : targets_) {
    if (prefix.size() >= best && target.starts_with(prefix) &&
        (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"))) {
      best = prefix.size();
      limit = lvl;
    }
  }
  return static_cast<int>(level) <= limit;
}

Filter filter_from_environment() {
  const char* value = std::getenv(kFilterVariable);
  if (value) {
    if (auto f = Filter::parse(value)) return *f;
  }
  // The dereference holds because "info" is a known level and so parses.
  return *Filter::parse("info");
}

bool colour_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  if (!value || !*value) return true;
  // An empty value counts as unset, and one that is not valid UTF-8 is not taken as text, so
  // colours stay on for both.
  return !base::is_valid_utf8(value);
}

void init_console(Filter filter, bool colour) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A second call replaces the earlier filter and colour choice.
  s.console = Console{std::move(filter), colour};
}

void add_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks.push_back(std::move(sink));
}

std::string format_line(const Record& r) {
  // Padding the level to five places lines up "WARN" and "INFO" with "ERROR".
  return fmt::format("{} {:>5} {}: {}\n", base::utc_timestamp(r.ts_ms), level_name(r.level), r.target, body(r));
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const Record record{now_ms(), level, target, message, fields};
  auto& s = state();
  // The copy lets the sinks run without the lock; one added meanwhile starts with a later record.
  std::vector<Sink> sinks;
  std::optional<std::string> line;
  {
    std::lock_guard lock(s.mutex);
    sinks = s.sinks;
    // Rendering and redaction for the console happen only if the line will be printed.
    if (s.console && s.console->filter.enabled(level, target)) {
      if (s.console->colour) {
        line = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m {}: {}\n", base::utc_timestamp(record.ts_ms), colour_of(level),
                           level_name(level), target, body(record));
      } else {
        line = format_line(record);
      }
    }
  }
  if (line) {
    // One write per line keeps lines whole when threads log at once.
    std::fwrite(line->data(), 1, line->size(), stdout);
    // Output to a pipe or file is normally held in a buffer, so without the flush lines would
    // appear late or be lost in a crash.
    std::fflush(stdout);
  }
  // Sinks run on the logging thread, so one sink may be called from several threads at once and a
  // slow one delays its caller.
  for (const auto& sink : sinks) sink(record);
}

}  // namespace orvane::log
