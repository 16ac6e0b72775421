#pragma once
// The names downloads hold. A download's final file and its work files are its own from the moment
// its name is chosen until it completes or is removed, so no two downloads ever write one part
// file, whichever road (probe, start, start-up, restart, a rename) led to the transfer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/manager/hash_slots.hpp"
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
  // Holds `name_paths(dir, work_dir, name)` for `id` unless another reservation takes one of
  // them: for the names already in the database when the engine starts. False when taken.
  bool hold(const std::string& id, const std::filesystem::path& dir, const std::filesystem::path& work_dir,
            std::string_view name);
  void release(const std::string& id);
  std::optional<NamePaths> held_by(const std::string& id) const;

 private:
  // The paths as their normal texts: what two reservations are compared by.
  using Texts = std::array<std::string, 3>;
  static Texts texts_of(const NamePaths& paths);

  // A folder's text and the reservations in it: thousands of queued downloads share a few folders.
  using Folder = std::pair<const std::string, std::size_t>;
  // A reservation as its folders and name; its texts are made again when needed, which costs
  // little next to the disk look that follows every claim.
  struct Held {
    Folder* dir = nullptr;  // none: a free slot
    Folder* work_dir = nullptr;
    std::unique_ptr<char[]> text;  // the id, then the name: one allocation for both
    std::uint32_t id_size = 0;
    std::uint32_t name_size = 0;
    std::string_view id() const { return {text.get(), id_size}; }
    std::string_view name() const { return {text.get() + id_size, name_size}; }
  };
  static Texts texts_of(const Held& held);

  // A name asked for, with the texts of its paths.
  struct Candidate {
    const std::filesystem::path& dir;
    const std::filesystem::path& work_dir;
    std::string_view name;
    Texts texts;
  };
  // Made of the candidate's folders and name, so with its texts: saves making them again where
  // many downloads ask for one name and meet such a holder at every number.
  static bool made_alike(const Held& held, const Candidate& candidate);

  // The caller holds the mutex.
  std::optional<std::uint32_t> slot_of(std::string_view id) const;
  bool taken_by_other(const Candidate& candidate, std::string_view id) const;
  void put(std::string_view id, const Candidate& candidate);
  void drop(std::string_view id);
  Folder* enter_folder(const std::filesystem::path& dir);
  void leave_folder(Folder* folder);

  mutable std::mutex mutex_;
  std::deque<Held> held_;  // by slot; a deque grows without copying and without spare room
  std::vector<std::uint32_t> free_slots_;
  std::unordered_map<std::string, std::size_t> folders_;
  HashSlots by_id_;  // under the hash of the id
  // Each reservation under the keys of its texts (`path_index_key`).
  HashSlots by_path_;
};

}  // namespace orvane::core
