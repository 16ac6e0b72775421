#pragma once
// The names downloads hold. A download's final file and its work files are its own from the moment
// its name is chosen until it completes or is removed, so no two downloads ever write one part
// file, whichever road (probe, start, start-up, restart, a rename) led to the transfer.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/names/filename.hpp"

namespace orvane::core {

// The paths one name takes: the final file in the download's folder and the part and state files
// in its work folder.
struct NamePaths {
  std::filesystem::path final_file;
  std::filesystem::path part;
  std::filesystem::path state;
  bool operator==(const NamePaths&) const = default;
};

NamePaths name_paths(const std::filesystem::path& dir, const std::filesystem::path& work_dir, std::string_view name);

// Any path of one equals any path of the other: a final name may be another's work file name.
bool paths_meet(const NamePaths& a, const NamePaths& b);

// The forms in which a name of another row can meet `name`'s paths: the name, its work file names,
// the stem they share, and the name without a work suffix. Rows with a name longer than
// `kShortenedWorkName` bytes have shortened work names and meet in other forms too.
std::vector<std::string> meeting_names(std::string_view name);
inline constexpr std::size_t kShortenedWorkName = kMaxNameBytes - kWorkSuffixBudget;

// Where a download wants a name.
struct NameRequest {
  std::string id;
  std::filesystem::path dir;
  std::filesystem::path work_dir;
  std::string wanted;          // one path component, as `sanitize_filename` gives it
  bool replace_final = false;  // a file already at the final path may be replaced
};

class NameReservations {
 public:
  // Reserves for `request.id` the first free name among the wanted one and its numbered variants
  // (`numbered_name`), replacing the id's earlier reservation, and gives it. A name is free when
  // no other reservation and none of `stored` (the names other downloads keep in the database)
  // takes one of its paths, and nothing is on disk at them; a name the id holds already stays its
  // own whatever its work files show. Touches the disk: never call it under the database lock.
  std::string reserve(const NameRequest& request, const std::vector<NamePaths>& stored);
  // The same with the database's side asked per candidate: `stored_taken` tells whether another
  // download's row takes one of the candidate's paths.
  using StoredTaken = std::function<bool(const NamePaths& paths, std::string_view name)>;
  std::string reserve_with(const NameRequest& request, const StoredTaken& stored_taken);
  // Holds `paths` for `id` unless another reservation takes one of them: for the names already in
  // the database when the engine starts. False when taken.
  bool hold(const std::string& id, const NamePaths& paths);
  void release(const std::string& id);
  std::optional<NamePaths> held_by(const std::string& id) const;

 private:
  // The caller holds the mutex.
  bool taken_by_other(const std::array<std::string, 3>& texts, const std::string& id) const;

  // The caller holds the mutex.
  void put(const std::string& id, const std::array<std::string, 3>& texts);
  void drop(const std::string& id);

  // The paths as their normal texts: a path object keeps a list of its components besides, which
  // was most of the memory a queued download held.
  using HeldPaths = std::array<std::string, 3>;
  static HeldPaths texts_of(const NamePaths& paths);

  mutable std::mutex mutex_;
  std::map<std::string, HeldPaths, std::less<>> by_id_;
  // Every path of every reservation, to its holder: a look-up per path instead of a comparison
  // with every reservation. Keys and holders are views of the texts and ids in `by_id_`, whose
  // nodes never move, so each path is kept once.
  std::unordered_map<std::string_view, const std::string*> holder_by_path_;
};

}  // namespace orvane::core
