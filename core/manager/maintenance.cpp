// Housekeeping: the hourly removal of old completed rows, and the work files that no unfinished
// download owns any more.

#include <algorithm>
#include <map>

#include "base/unicode.hpp"
#include "core/db/downloads.hpp"
#include "core/manager/parts.hpp"

namespace orvane::core {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// A file is a candidate for deletion only if its name ends with one of these, so an ending added
// here widens what clean_orphans may remove.
constexpr std::array<std::string_view, 3> kWorkEndings{".orvanepart", ".orvanestate", ".orvanemedia"};

// Folders compared as paths: "/a/b" and "/a/b/" are one folder.
std::filesystem::path folder_key(const std::filesystem::path& dir) {
  auto p = dir.lexically_normal();
  // After normalising, "/a/b/" still has an empty last component, and its parent is "/a/b". The
  // root has no filename either and must stay as it is.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

bool is_work_file_name(std::string_view name) {
  return std::any_of(kWorkEndings.begin(), kWorkEndings.end(), [&](std::string_view e) { return name.ends_with(e); });
}

struct Found {
  proto::OrphanFile file;
  std::filesystem::path real;  // the path as the file system has it
};

// Works in two passes: collect the folders to look in and the names still in use, then list each
// folder without descending. A failed database read returns its error, because an empty list of
// names would make every work file look orphaned.
proto::Result<std::vector<Found>> find_orphans(ManagerCore& m) {
  ListParams all;
  // The largest 32-bit value, so the listing is not cut short; an unfinished download left out
  // would have its work files reported as orphans.
  all.limit = 4294967295u;
  auto listed = m.with_database([&](Database& db) { return read_downloads(db, all); });
  if (!listed) return std::unexpected(listed.error());

  std::map<std::filesystem::path, std::vector<std::string>> known;
  std::vector<std::filesystem::path> folders;
  const auto add_folder = [&](const std::filesystem::path& dir) {
    auto key = folder_key(dir);
    if (std::find(folders.begin(), folders.end(), key) == folders.end()) folders.push_back(std::move(key));
  };
  for (const auto& d : listed->items) {
    const auto key = folder_key(d.dir);
    add_folder(key);
    // A completed download adds its folder but no name, so work files left beside it count as
    // orphans.
    if (d.state == proto::DownloadState::Completed) continue;
    known[key].push_back(std::filesystem::path(d.filename).filename().string());
  }
  if (const auto base = m.setting_if_set(keys::kDownloadDir)) {
    const std::filesystem::path root(*base);
    add_folder(root);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      if (it->is_directory(e)) add_folder(it->path());
    }
  }

  std::vector<Found> out;
  for (const auto& folder : folders) {
    const auto names_it = known.find(folder);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_work_file_name(name)) continue;
      std::error_code e;
      if (!it->is_regular_file(e)) continue;  // follows links
      // A prefix match, which errs towards keeping files: "a.zip" protects "a.zip.orvanepart" and
      // also "a.zip.1.orvanepart". An empty name is ignored, since every name starts with it and
      // the whole folder would be kept.
      if (names_it != known.end() &&
          std::any_of(names_it->second.begin(), names_it->second.end(),
                      [&](const std::string& known_name) { return !known_name.empty() && name.starts_with(known_name); })) {
        continue;
      }
      const auto size = it->file_size(e);
      if (e) continue;
      // The listed path is made valid UTF-8 and may differ from the name on disk, so the real path
      // is kept for deleting.
      out.push_back({{base::to_valid_utf8(it->path().string()), size}, it->path()});
    }
  }
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.file.path < b.file.path; });
  return out;
}

}  // namespace

void ManagerCore::auto_clean() {
  const auto days = setting(keys::kAdvancedAutoCleanDays);
  // Unset or 0 turns the cleaning off; the upper bound keeps the cast below from going negative.
  if (!days || *days == 0 || *days > static_cast<std::uint64_t>(INT64_MAX)) return;
  const auto n = static_cast<std::int64_t>(*days);
  // 30 days give 2,592,000,000 ms. The day count is capped at 106,751,991,167 so that the product
  // cannot overflow.
  const std::int64_t cutoff = timers_->unix_millis() - std::min<std::int64_t>(n, INT64_MAX / kDayMs) * kDayMs;
  const auto ids = with_database([&](Database& db) { return read_completed_before(db, cutoff); });
  for (const auto& id : ids) {
    auto deleted = with_database([&](Database& db) { return delete_download_row(db, id); });
    if (deleted) emit(proto::event::DownloadRemoved{id});
  }
}

proto::Result<std::vector<proto::OrphanFile>> ManagerCore::list_orphan_files() {
  auto found = find_orphans(*this);
  if (!found) return std::unexpected(found.error());
  std::vector<proto::OrphanFile> out;
  out.reserve(found->size());
  for (auto& f : *found) out.push_back(std::move(f.file));
  return out;
}

proto::Result<std::uint64_t> ManagerCore::clean_orphans(const std::vector<std::string>& paths) {
  auto found = find_orphans(*this);
  if (!found) return std::unexpected(found.error());
  std::uint64_t deleted = 0;
  for (const auto& path : paths) {
    // Only what the listing offers now; a path named by the caller is never touched otherwise.
    auto it = std::find_if(found->begin(), found->end(), [&](const Found& f) { return f.file.path == path; });
    if (it == found->end()) continue;
    std::error_code ec;
    // A path given twice counts once, as the second remove finds no file and returns false.
    if (std::filesystem::remove(it->real, ec) && !ec) ++deleted;
  }
  return deleted;
}

}  // namespace orvane::core
