#pragma once
// The other download manager's list, kept in the current user's registry. On this system the
// registry is Wine's `user.reg` ($WINEPREFIX, else ~/.wine), read as text: sections
// `[Software\\DownloadManager\\N]` with values "…" (REG_SZ), str(2):"…", hex(N):… and dword:….

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/exchange/readers.hpp"
#include "proto/error.hpp"

namespace orvane::core {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegMultiSz = 7;

// A value as the registry holds it: its type and its bytes (texts in UTF-16LE with their NUL).
struct RegValue {
  std::uint32_t type = kRegSz;
  std::string bytes;
};

// One key: its values by name, names compared without case as the registry does.
struct RegKey {
  std::map<std::string, RegValue> values;  // names lower-cased
};

// The keys of one hive by their path below it, lower-cased, parts joined by "\".
class RegistryHive {
 public:
  static RegistryHive parse(std::string_view text);
  // The hive of the current Wine prefix; an empty one when there is none.
  static RegistryHive load_user();

  const RegKey* key(std::string_view path) const;
  // The names of the direct subkeys of `path` as written; nothing when the key does not exist.
  std::optional<std::vector<std::string>> subkey_names(std::string_view path) const;

 private:
  std::map<std::string, RegKey> keys_;
  std::map<std::string, std::string> written_;  // lower-cased path -> the path as written
};

// A text value of a key (REG_SZ, REG_EXPAND_SZ unexpanded, REG_MULTI_SZ with line feeds between its
// strings), trailing NULs dropped; absent when missing, of another type or empty.
std::optional<std::string> read_reg_string(const RegKey& key, std::string_view name);

// The extra headers of one entry: "name: value" lines, login headers and cookies dropped.
std::map<std::string, std::string> parse_idm_headers(std::string_view text);

// The list in `hive`, at most the first 10,001 entries by name; ImportFormat when it has none.
proto::Result<Candidates> read_idm_list(const RegistryHive& hive);

}  // namespace orvane::core
