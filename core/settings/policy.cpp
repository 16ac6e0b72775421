/*
 * Builds the map of settings that an administrator has fixed, from two JSON files read in turn.
 * Entries of `policy.json` are plain setting values, while those of the machine file are typed and
 * first pass through `registry_value`. Both then go through `apply_policy_source`, which checks
 * them against the settings table and writes them into one shared `PolicyLocks`. The order of the
 * two calls sets the precedence, since a later entry replaces an earlier one with the same key.
 */
#include "core/settings/policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/settings/keys.hpp"

namespace orvane::core {
namespace {

// Plain reads: a folder or a device in the file's place is an unreadable file, not an exception.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Opening a folder read-only succeeds on Linux; it is the first `read` that fails, so that case
  // ends in the error branch of the loop.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 8192> buffer;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt the read before any data arrives; without the retry the file would
    // count as unreadable and its locks would be silently lost.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The file's object, or none (unreadable: silently; not a JSON object: with the warning).
std::optional<json::Value> read_policy_object(const std::filesystem::path& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  std::string error;
  if (!parsed) {
    error = parsed.error().message;
  } else if (!parsed->is_object()) {
    error = "expected a JSON object, found " + std::string(parsed->type_name());
  } else {
    return std::move(*parsed);
  }
  orvane::log::warn(log_target::kPolicy, "policy file is not a JSON object; ignored", {{"path", path.string()}, {"error", error}});
  return std::nullopt;
}

// Only NULs at the end are dropped, so a value stored with its terminators still compares equal to
// the plain text; a non-string gives "".
std::string registry_text(const json::Value& raw) {
  if (!raw.is_string()) return {};
  std::string s = raw.get<std::string>();
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// A number above `max` becomes 0 and is not clamped: 4294967296 given as a REG_DWORD reads as 0.
std::uint64_t registry_number(const json::Value& raw, std::uint64_t max) {
  const auto n = unsigned_integer(raw);
  if (!n || *n > max) return 0;
  return *n;
}

}  // namespace

PolicyPaths default_policy_paths() {
  PolicyPaths paths;
  std::error_code ec;
  // The `error_code` overload keeps an unreadable link from throwing; `paths.file` then stays
  // empty and `load_policy` skips that source.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) paths.file = exe.parent_path() / "policy.json";
  paths.machine = std::filesystem::path(kMachinePolicyPath);
  return paths;
}

std::optional<json::Value> registry_value(std::string_view key, const json::Value& typed) {
  if (!typed.is_object() || typed.size() != 1) return std::nullopt;
  const auto& kind = typed.begin().key();
  const auto& raw = typed.begin().value();
  const auto fallback = setting_default(key);
  if (kind == "REG_SZ" || kind == "REG_EXPAND_SZ") {
    auto text = registry_text(raw);
    // The key's default decides how text is read. A text setting keeps it verbatim, as parsing
    // would turn "123" into a number that the kind check refuses. For `api.port`, "8000" is parsed
    // to the number 8000.
    if (fallback && fallback->is_string()) return json::Value(std::move(text));
    if (auto parsed = json::parse(text)) return std::move(*parsed);
    // Text that does not parse is passed on as it is, leaving `validate_setting` to judge it.
    return json::Value(std::move(text));
  }
  if (kind == "REG_DWORD") {
    const auto n = registry_number(raw, std::numeric_limits<std::uint32_t>::max());
    // For a boolean setting 0 gives false and any other valid number true; an unreadable number
    // was already turned into 0, so it gives false.
    if (fallback && fallback->is_boolean()) return json::Value(n != 0);
    return json::Value(n);
  }
  if (kind == "REG_QWORD") return json::Value(registry_number(raw, std::numeric_limits<std::uint64_t>::max()));
  return std::nullopt;
}

void apply_policy_source(PolicyLocks& locks, const json::Value& entries, std::string_view source) {
  if (!entries.is_object()) return;
  const std::string label(source);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const auto& key = it.key();
    const auto* entry = find_setting(key);
    if (!entry) {
      orvane::log::warn(log_target::kPolicy, "policy names an unknown setting; ignored", {{"key", key}, {"source", label}});
      continue;
    }
    if (auto error = validate_setting(key, it.value())) {
      orvane::log::warn(log_target::kPolicy, "policy value is not valid; ignored", {{"key", key}, {"source", label}, {"error", *error}});
      continue;
    }
    if (entry->secret) {
      orvane::log::warn(log_target::kPolicy, "secrets cannot be set by policy; ignored", {{"key", key}, {"source", label}});
      continue;
    }
    // Reached only after all checks, so a refused machine entry leaves the lock set by
    // `policy.json` in force.
    locks.insert_or_assign(key, it.value());
  }
}

PolicyLocks load_policy(const PolicyPaths& paths) {
  PolicyLocks locks;
  if (paths.file) {
    if (auto object = read_policy_object(*paths.file)) apply_policy_source(locks, *object, paths.file->string());
  }
  if (paths.machine) {
    if (auto object = read_policy_object(*paths.machine)) {
      // Converted entries are collected first, so the machine file meets the same checks as plain
      // values.
      json::Value converted = json::Value::object();
      for (auto it = object->begin(); it != object->end(); ++it) {
        if (auto value = registry_value(it.key(), it.value())) {
          converted[it.key()] = std::move(*value);
        } else {
          // The registry skips other value kinds silently; a file is easier to get wrong, so say so.
          orvane::log::warn(log_target::kPolicy, "policy value has no supported registry kind; ignored",
                    {{"key", it.key()}, {"source", paths.machine->string()}});
        }
      }
      apply_policy_source(locks, converted, paths.machine->string());
    }
  }
  if (!locks.empty()) {
    json::Value keys = json::Value::array();
    // Only the key names are logged here, not the locked values.
    for (const auto& [key, value] : locks) keys.push_back(key);
    orvane::log::info(log_target::kPolicy, "settings locked by policy", {{"keys", json::dump(keys)}});
  }
  return locks;
}

const PolicyLocks& process_policy_locks() {
  // The static is initialised once, even with concurrent first callers, so later edits to either
  // file take effect only in a new process.
  static const PolicyLocks locks = load_policy(default_policy_paths());
  return locks;
}

std::vector<std::string> locked_keys(const PolicyLocks& locks) {
  std::vector<std::string> keys;
  keys.reserve(locks.size());
  for (const auto& [key, value] : locks) keys.push_back(key);
  return keys;
}

}  // namespace orvane::core
