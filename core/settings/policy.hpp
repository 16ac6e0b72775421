#pragma once
// Administrator locks: settings fixed for every user of the machine, read once per process from
// `policy.json` beside the executable and from the machine policy file, which plays the role of
// the registry policy key and wins over `policy.json`.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace orvane::core {

// Setting key to locked value; only known keys whose value passes the checks, never a secret.
using PolicyLocks = std::map<std::string, json::Value, std::less<>>;

// The machine file holds one JSON object of key → typed value, the registry's value kinds kept:
//   {"api.port": {"REG_DWORD": 8000}, "proxy.mode": {"REG_SZ": "none"}}
inline constexpr std::string_view kMachinePolicyPath = "/etc/Quindel/ORVANE/policy.json";

struct PolicyPaths {
  std::optional<std::filesystem::path> file;     // policy.json; none: no file source
  std::optional<std::filesystem::path> machine;  // machine file; none: no machine source
};

// `policy.json` in the folder of /proc/self/exe (none when that cannot be read) and the machine file.
PolicyPaths default_policy_paths();

// One typed machine-file value as JSON, converted as a registry value of that kind would be; none
// for a kind the registry reader ignores. An unreadable REG_SZ is "", an unreadable DWORD/QWORD 0.
std::optional<json::Value> registry_value(std::string_view key, const json::Value& typed);

// Adds the acceptable entries of one source (a JSON object) to `locks`, replacing what an earlier
// source set; every refused entry is logged with `source` and skipped.
void apply_policy_source(PolicyLocks& locks, const json::Value& entries, std::string_view source);

// Both sources in order, the machine file last. Never fails: a missing or unreadable file is
// skipped silently, a file that is not a JSON object is logged and skipped.
PolicyLocks load_policy(const PolicyPaths& paths);

// load_policy(default_policy_paths()), read on the first call and kept for the process.
const PolicyLocks& process_policy_locks();

std::vector<std::string> locked_keys(const PolicyLocks& locks);

}  // namespace orvane::core
