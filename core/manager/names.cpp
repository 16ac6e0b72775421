/*
 * Picks file names for downloads so that no two reservations share a final, part or state path. A
 * claim walks the wanted name and its numbered variants, and tests each against the reservations
 * in memory, then the database rows, then the disk. Reservations sit in numbered slots, found by
 * two hash indexes, one by id and one by path text, and one mutex guards them all. That mutex is
 * let go during the database and disk checks, so the reservations are tested again before a name
 * is stored. ManagerCore supplies the database check and fills the table from stored rows at
 * start-up.
 */
#include "core/manager/names.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/names/filename.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/parts.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

// The pointers lead into `p`, so the array must not outlive it.
std::array<const fs::path*, 3> paths_of(const NamePaths& p) { return {&p.final_file, &p.part, &p.state}; }

// Anything at the path, a dangling link included; a failed look counts as free, as `unique_path`
// has it.
bool on_disk(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// `replace_final` excuses the final file alone: a part or state file on disk still blocks the
// name.
bool free_on_disk(const NamePaths& p, bool replace_final) {
  return (replace_final || !on_disk(p.final_file)) && !on_disk(p.part) && !on_disk(p.state);
}

// Works on the text alone, without the disk: "/a/./b" and "/a/b" give one key, while a folder
// reached through a symlink keeps its own.
std::string path_key(const fs::path& p) { return p.lexically_normal().native(); }

std::uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The key a path text is filed under: the text without a work suffix, so a name's final, part
// and state files mostly share one entry. Equal texts get equal keys, which is all the index
// needs: every hit is compared by its texts.
std::uint64_t path_index_key(std::string_view text) {
  for (const auto suffix : {kPartSuffix, kStateSuffix}) {
    if (text.ends_with(suffix)) return std::hash<std::string_view>{}(text.substr(0, text.size() - suffix.size()));
  }
  return std::hash<std::string_view>{}(text);
}

// Each key appears once, so a slot is filed once under it. With full work names, folder /d and
// work folder /w, the name "a" gives two keys, those of /d/a and /w/a; with /d for both it gives
// one. `put` and `drop` must both take their keys from here, or entries would stay behind.
std::vector<std::uint64_t> path_index_keys(const std::array<std::string, 3>& texts) {
  std::vector<std::uint64_t> keys;
  for (const auto& text : texts) {
    if (const auto key = path_index_key(text); std::ranges::find(keys, key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

bool texts_meet(const std::array<std::string, 3>& a, const std::array<std::string, 3>& b) {
  return std::ranges::any_of(a, [&](const std::string& text) { return std::ranges::find(b, text) != b.end(); });
}

}  // namespace

bool paths_meet(const NamePaths& a, const NamePaths& b) {
  for (const auto* x : paths_of(a)) {
    for (const auto* y : paths_of(b)) {
      if (*x == *y) return true;
    }
  }
  return false;
}

std::vector<std::string> meeting_names(std::string_view name) {
  std::vector<std::string> out{std::string(name)};
  const auto add = [&](std::string form) {
    if (!form.empty() && std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  const std::string part = part_path(fs::path(std::string(name))).filename().string();
  add(part);
  add(state_path(fs::path(std::string(name))).filename().string());
  // This stem differs from `name` when the work names were shortened; otherwise `add` drops it as
  // a duplicate.
  if (part.ends_with(kPartSuffix)) add(part.substr(0, part.size() - kPartSuffix.size()));
  for (const auto suffix : {kPartSuffix, kStateSuffix}) {
    // If `name` is "a" plus the part suffix, a row named "a" has that very path as its part file,
    // so "a" must be asked for too.
    if (name.ends_with(suffix)) add(std::string(name.substr(0, name.size() - suffix.size())));
  }
  return out;
}

// `name` must be a single relative component: joining an absolute one would discard the folder.
NamePaths name_paths(const fs::path& dir, const fs::path& work_dir, std::string_view name) {
  const auto work_final = work_dir / name;
  return {dir / name, part_path(work_final), state_path(work_final)};
}

std::string NameReservations::reserve(const NameRequest& request, const std::vector<NamePaths>& stored) {
  return reserve_with(request, [&](const NamePaths& paths, std::string_view) {
    return std::any_of(stored.begin(), stored.end(), [&](const NamePaths& s) { return paths_meet(s, paths); });
  });
}

std::string NameReservations::reserve_with(const NameRequest& request, const StoredTaken& stored_taken) {
  for (std::uint64_t n = 0;; ++n) {
    // Numbers are put on the wanted name each time, not on the previous candidate, so they do not
    // pile up.
    std::string name = n == 0 ? request.wanted : numbered_name(request.wanted, n);
    const auto paths = name_paths(request.dir, request.work_dir, name);
    // Holds references to the request's folders and a view of `name`, so it is valid for this
    // round only; `put` copies what it keeps.
    const Candidate candidate{request.dir, request.work_dir, name, texts_of(paths)};
    {
      std::lock_guard lock(mutex_);
      // Comes before the database and disk checks because the id's own part file would make its
      // name look taken. The cheap comparison runs first; the texts catch the same folders spelled
      // differently.
      if (const auto own = slot_of(request.id);
          own && (made_alike(held_[*own], candidate) || texts_of(held_[*own]) == candidate.texts)) {
        return name;
      }
      if (taken_by_other(candidate, request.id)) continue;
    }
    if (stored_taken(paths, name)) continue;
    if (!free_on_disk(paths, request.replace_final)) continue;
    // Checked again: another download may have taken it while the disk was looked at.
    std::lock_guard lock(mutex_);
    if (taken_by_other(candidate, request.id)) continue;
    // The id's earlier reservation stays in force until this point, so nobody else can take it
    // during the search.
    put(request.id, candidate);
    return name;
  }
}

// Does not look at the disk, where a stored download's own work files may already lie. On false,
// whatever the id held before is unchanged.
bool NameReservations::hold(const std::string& id, const fs::path& dir, const fs::path& work_dir, std::string_view name) {
  const Candidate candidate{dir, work_dir, name, texts_of(name_paths(dir, work_dir, name))};
  std::lock_guard lock(mutex_);
  if (taken_by_other(candidate, id)) return false;
  put(id, candidate);
  return true;
}

void NameReservations::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  drop(id);
}

// The paths come back in normal form, so their spelling can differ from what `name_paths` gave.
std::optional<NamePaths> NameReservations::held_by(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto slot = slot_of(id);
  if (!slot) return std::nullopt;
  const auto texts = texts_of(held_[*slot]);
  return NamePaths{texts[0], texts[1], texts[2]};
}

NameReservations::Texts NameReservations::texts_of(const NamePaths& paths) {
  return {path_key(paths.final_file), path_key(paths.part), path_key(paths.state)};
}

NameReservations::Texts NameReservations::texts_of(const Held& held) {
  return texts_of(name_paths(held.dir->first, held.work_dir->first, held.name()));
}

// False does not prove that the paths differ, so callers go on to compare the texts.
bool NameReservations::made_alike(const Held& held, const Candidate& candidate) {
  return held.name() == candidate.name && held.dir->first == candidate.dir.native() &&
         held.work_dir->first == candidate.work_dir.native();
}

std::optional<std::uint32_t> NameReservations::slot_of(std::string_view id) const {
  return by_id_.find(id_hash(id), [&](std::uint32_t slot) { return held_[slot].id() == id; });
}

// Equal texts have equal keys, so looking under the candidate's keys finds every clash. The
// predicate passes over the id's own slot and entries that merely share a hash.
bool NameReservations::taken_by_other(const Candidate& candidate, std::string_view id) const {
  const auto meets = [&](std::uint32_t slot) {
    const auto& held = held_[slot];
    return held.id() != id && (made_alike(held, candidate) || texts_meet(texts_of(held), candidate.texts));
  };
  return std::ranges::any_of(path_index_keys(candidate.texts),
                             [&](std::uint64_t key) { return by_path_.find(key, meets).has_value(); });
}

void NameReservations::put(std::string_view id, const Candidate& candidate) {
  drop(id);
  // Read after `drop`, which may have emptied the deque and started the slot numbers again from 0.
  std::uint32_t slot = static_cast<std::uint32_t>(held_.size());
  if (free_slots_.empty()) {
    held_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  auto& held = held_[slot];
  // Equal folders are entered twice and count 2; `drop` leaves twice to match.
  held.dir = enter_folder(candidate.dir);
  held.work_dir = enter_folder(candidate.work_dir);
  // There is no terminator, the sizes alone mark the parts: id "7f" and name "a.bin" fill 7 chars,
  // and the name starts at offset 2.
  held.text = std::make_unique_for_overwrite<char[]>(id.size() + candidate.name.size());
  std::ranges::copy(id, held.text.get());
  std::ranges::copy(candidate.name, held.text.get() + id.size());
  held.id_size = static_cast<std::uint32_t>(id.size());
  held.name_size = static_cast<std::uint32_t>(candidate.name.size());
  by_id_.insert(id_hash(id), slot);
  for (const auto key : path_index_keys(texts_of(held))) by_path_.insert(key, slot);
}

void NameReservations::drop(std::string_view id) {
  const auto slot = slot_of(id);
  if (!slot) return;
  auto& held = held_[*slot];
  // Must precede `leave_folder` and the reset, since the texts are rebuilt from the folder strings
  // and the name.
  for (const auto key : path_index_keys(texts_of(held))) by_path_.erase(key, *slot);
  by_id_.erase(id_hash(id), *slot);
  leave_folder(held.dir);
  leave_folder(held.work_dir);
  held = Held{};
  free_slots_.push_back(*slot);
  if (by_id_.size() == 0) {
    // Fresh containers give back memory that `clear` could keep. No slot number is in use any
    // more, so numbering can restart.
    held_ = std::deque<Held>();
    free_slots_ = std::vector<std::uint32_t>();
  }
}

NameReservations::Folder* NameReservations::enter_folder(const fs::path& dir) {
  // Map elements stay in place when the table rehashes, so a `Held` can keep this pointer until
  // its count reaches 0.
  auto& folder = *folders_.try_emplace(dir.native(), 0).first;
  ++folder.second;
  return &folder;
}

void NameReservations::leave_folder(Folder* folder) {
  // After the erase `folder` dangles; `drop` resets the slot that held it.
  if (--folder->second == 0) folders_.erase(folders_.find(folder->first));
}

// ---- the manager's side ----

namespace {

using StoredName = DirAndName;

}  // namespace

proto::Result<std::string> ManagerCore::claim_name(const std::string& id, const std::string& dir, const std::string& wanted,
                                               bool replace_final, bool first_claim) {
  // Only the rows that could take a candidate are read, once per candidate: reading every
  // unfinished row for each claim made adding many downloads quadratic.
  const auto shared_work = shared_work_dir();
  std::optional<proto::EngineError> failed;
  const auto stored_taken = [&](const NamePaths& paths, std::string_view name) {
    auto rows = with_database([&](Database& db) {
      return read_other_unfinished_names_among(db, id, dir, shared_work.has_value(), meeting_names(name),
                                               kShortenedWorkName, first_claim);
    });
    if (!rows) {
      failed = rows.error();
      // The callback cannot stop the search, so the error is kept aside and checked once a name
      // comes back.
      return false;
    }
    // The query narrows the rows by name form; the paths decide whether one really clashes.
    return std::any_of(rows->begin(), rows->end(), [&](const DirAndName& row) {
      return paths_meet(name_paths(row.first, shared_work.value_or(row.first), row.second), paths);
    });
  };
  auto name = names_.reserve_with(NameRequest{id, dir, work_dir_of(dir), wanted, replace_final}, stored_taken);
  if (failed) {
    // The search may have reserved a name without a full database check. Releasing it leaves the
    // id with no reservation, an earlier one included.
    names_.release(id);
    return std::unexpected(std::move(*failed));
  }
  return name;
}

void ManagerCore::release_names(const std::string& id) { names_.release(id); }

void ManagerCore::hold_stored_names() {
  const auto rows = with_database([](Database& db) { return read_name_holders(db); });
  const auto shared_work = shared_work_dir();
  for (const auto& [id, stored] : rows) {
    // A refused row is logged and left without a reservation, and the loop goes on with the rest.
    if (!names_.hold(id, stored.first, shared_work.value_or(stored.first), stored.second)) {
      orvane::log::info(log_target::kManager, "download shares its name with an earlier one; it gets a free name when it starts",
                        {{"id", id}});
    }
  }
}

}  // namespace orvane::core
