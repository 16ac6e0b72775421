#include "core/manager/names.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/names/filename.hpp"
#include "core/log/log.hpp"
#include "core/log/targets.hpp"
#include "core/manager/manager.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

std::array<const fs::path*, 3> paths_of(const NamePaths& p) { return {&p.final_file, &p.part, &p.state}; }

// Any path of one equals any path of the other: a final name may be another's work file name.
bool overlaps(const NamePaths& a, const NamePaths& b) {
  for (const auto* x : paths_of(a)) {
    for (const auto* y : paths_of(b)) {
      if (*x == *y) return true;
    }
  }
  return false;
}

// Anything at the path, a dangling link included; a failed look counts as free, as `unique_path`
// has it.
bool on_disk(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool free_on_disk(const NamePaths& p, bool replace_final) {
  return (replace_final || !on_disk(p.final_file)) && !on_disk(p.part) && !on_disk(p.state);
}

}  // namespace

NamePaths name_paths(const fs::path& dir, const fs::path& work_dir, std::string_view name) {
  const auto work_final = work_dir / name;
  return {dir / name, part_path(work_final), state_path(work_final)};
}

std::string NameReservations::reserve(const NameRequest& request, const std::vector<NamePaths>& stored) {
  for (std::uint64_t n = 0;; ++n) {
    std::string name = n == 0 ? request.wanted : numbered_name(request.wanted, n);
    const auto paths = name_paths(request.dir, request.work_dir, name);
    {
      std::lock_guard lock(mutex_);
      if (auto it = by_id_.find(request.id); it != by_id_.end() && it->second == paths) return name;
      if (taken_by_other(paths, request.id)) continue;
    }
    if (std::any_of(stored.begin(), stored.end(), [&](const NamePaths& s) { return overlaps(s, paths); })) continue;
    if (!free_on_disk(paths, request.replace_final)) continue;
    // Checked again: another download may have taken it while the disk was looked at.
    std::lock_guard lock(mutex_);
    if (taken_by_other(paths, request.id)) continue;
    by_id_.insert_or_assign(request.id, paths);
    return name;
  }
}

bool NameReservations::hold(const std::string& id, const NamePaths& paths) {
  std::lock_guard lock(mutex_);
  if (taken_by_other(paths, id)) return false;
  by_id_.insert_or_assign(id, paths);
  return true;
}

void NameReservations::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  by_id_.erase(id);
}

std::optional<NamePaths> NameReservations::held_by(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

bool NameReservations::taken_by_other(const NamePaths& paths, const std::string& id) const {
  return std::any_of(by_id_.begin(), by_id_.end(),
                     [&](const auto& entry) { return entry.first != id && overlaps(entry.second, paths); });
}

// ---- the manager's side ----

namespace {

using StoredName = DirAndName;

}  // namespace

proto::Result<std::vector<NamePaths>> Manager::stored_names(const std::string& id, const std::string& dir) {
  // With one work folder for all, a name in any folder can meet this one's work files.
  const auto shared_work = shared_work_dir();
  auto rows = with_database(
      [&](Database& db) { return read_other_unfinished_names(db, id, dir, shared_work.has_value()); });
  if (!rows) return std::unexpected(rows.error());
  std::vector<NamePaths> out;
  out.reserve(rows->size());
  for (const auto& [row_dir, name] : *rows) {
    out.push_back(name_paths(row_dir, shared_work.value_or(row_dir), name));
  }
  return out;
}

proto::Result<std::string> Manager::claim_name(const std::string& id, const std::string& dir, const std::string& wanted,
                                               bool replace_final) {
  auto stored = stored_names(id, dir);
  if (!stored) return std::unexpected(stored.error());
  return names_.reserve(NameRequest{id, dir, work_dir_of(dir), wanted, replace_final}, *stored);
}

void Manager::release_names(const std::string& id) { names_.release(id); }

void Manager::hold_stored_names() {
  const auto rows = with_database([](Database& db) { return read_name_holders(db); });
  const auto shared_work = shared_work_dir();
  for (const auto& [id, stored] : rows) {
    if (!names_.hold(id, name_paths(stored.first, shared_work.value_or(stored.first), stored.second))) {
      orvane::log::info(log_target::kManager, "download shares its name with an earlier one; it gets a free name when it starts",
                        {{"id", id}});
    }
  }
}

}  // namespace orvane::core
