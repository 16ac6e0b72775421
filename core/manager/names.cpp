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

std::string path_key(const fs::path& p) { return p.lexically_normal().native(); }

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
  if (part.ends_with(kPartSuffix)) add(part.substr(0, part.size() - kPartSuffix.size()));
  for (const auto suffix : {kPartSuffix, kStateSuffix}) {
    if (name.ends_with(suffix)) add(std::string(name.substr(0, name.size() - suffix.size())));
  }
  return out;
}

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
    std::string name = n == 0 ? request.wanted : numbered_name(request.wanted, n);
    const auto paths = name_paths(request.dir, request.work_dir, name);
    const auto texts = texts_of(paths);
    {
      std::lock_guard lock(mutex_);
      if (auto it = by_id_.find(request.id); it != by_id_.end() && it->second == texts) return name;
      if (taken_by_other(texts, request.id)) continue;
    }
    if (stored_taken(paths, name)) continue;
    if (!free_on_disk(paths, request.replace_final)) continue;
    // Checked again: another download may have taken it while the disk was looked at.
    std::lock_guard lock(mutex_);
    if (taken_by_other(texts, request.id)) continue;
    put(request.id, texts);
    return name;
  }
}

bool NameReservations::hold(const std::string& id, const NamePaths& paths) {
  const auto texts = texts_of(paths);
  std::lock_guard lock(mutex_);
  if (taken_by_other(texts, id)) return false;
  put(id, texts);
  return true;
}

void NameReservations::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  drop(id);
}

void NameReservations::put(const std::string& id, const HeldPaths& texts) {
  drop(id);
  const auto it = by_id_.emplace(id, texts).first;
  for (const auto& text : it->second) {
    // A key views its holder's own text: one of another holder would go with that holder.
    holder_by_path_.erase(text);
    holder_by_path_.emplace(text, &it->first);
  }
}

void NameReservations::drop(const std::string& id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  for (const auto& text : it->second) {
    if (auto held = holder_by_path_.find(text); held != holder_by_path_.end() && held->second == &it->first) {
      holder_by_path_.erase(held);
    }
  }
  by_id_.erase(it);
}

std::optional<NamePaths> NameReservations::held_by(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return NamePaths{it->second[0], it->second[1], it->second[2]};
}

NameReservations::HeldPaths NameReservations::texts_of(const NamePaths& paths) {
  return {path_key(paths.final_file), path_key(paths.part), path_key(paths.state)};
}

bool NameReservations::taken_by_other(const HeldPaths& texts, const std::string& id) const {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
    auto it = holder_by_path_.find(text);
    return it != holder_by_path_.end() && *it->second != id;
  });
}

// ---- the manager's side ----

namespace {

using StoredName = DirAndName;

}  // namespace

proto::Result<std::string> Manager::claim_name(const std::string& id, const std::string& dir, const std::string& wanted,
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
      return false;
    }
    return std::any_of(rows->begin(), rows->end(), [&](const DirAndName& row) {
      return paths_meet(name_paths(row.first, shared_work.value_or(row.first), row.second), paths);
    });
  };
  auto name = names_.reserve_with(NameRequest{id, dir, work_dir_of(dir), wanted, replace_final}, stored_taken);
  if (failed) {
    names_.release(id);
    return std::unexpected(std::move(*failed));
  }
  return name;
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
