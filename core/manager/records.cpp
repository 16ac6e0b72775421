// The stored records the handlers change through the engine: checksums, torrent file choices,
// categories and grabber projects.
#include "core/categories/categories.hpp"
#include "core/grabber/projects.hpp"
#include "core/manager/parts.hpp"

namespace orvane::core {

// The caller has already done the comparison and passes its outcome in `matched`; this method only
// hands it to the database.
proto::Result<void> ManagerCore::store_checksum(const std::string& id, const StoredChecksum& checksum, bool matched) {
  return with_database([&](Database& db) { return store_checksum_result(db, id, checksum, matched); });
}

proto::Result<void> ManagerCore::store_torrent_files(const std::string& id, const std::string& files) {
  // The `core::` prefix is needed: inside the class the plain name finds this method and hides the
  // free function that takes a database. The same holds for save_category and delete_category
  // below.
  return with_database([&](Database& db) { return core::store_torrent_files(db, id, files); });
}

proto::Result<std::vector<proto::Category>> ManagerCore::categories() {
  return with_database([](Database& db) { return list_categories(db); });
}

// A change is announced with the whole list; when that read fails the change still stands.
proto::Result<std::int64_t> ManagerCore::save_category(const proto::CategorySaveParams& params, CategorySave mode) {
  auto id = with_database([&](Database& db) { return core::save_category(db, params, mode); });
  // A failed save returns its error here, before any event is sent.
  if (!id) return id;
  if (auto all = categories()) emit(proto::event::CategoryChanged{std::move(*all)});
  return id;
}

proto::Result<void> ManagerCore::delete_category(std::int64_t id) {
  auto done = with_database([&](Database& db) { return core::delete_category(db, id); });
  if (!done) return done;
  // The list is read in a second database call after the delete has succeeded, so the event no
  // longer carries the deleted category.
  if (auto all = categories()) emit(proto::event::CategoryChanged{std::move(*all)});
  return done;
}

proto::Result<std::int64_t> ManagerCore::category_for(const std::string& url, const std::string& filename) {
  // The last two criteria are passed as unset, so only the address and the file name decide the
  // match.
  return with_database([&](Database& db) { return match_category(db, url, filename, std::nullopt, std::nullopt); });
}

proto::Result<std::vector<proto::GrabberProject>> ManagerCore::grabber_projects() {
  return with_database([](Database& db) { return grabber::list_grabber_projects(db); });
}

// Unlike the category methods, saving or deleting a project emits no event here; the caller gets
// only the result.
proto::Result<std::int64_t> ManagerCore::save_grabber_project(const proto::GrabberProjectSaveParams& params) {
  return with_database([&](Database& db) { return grabber::save_grabber_project(db, params); });
}

proto::Result<void> ManagerCore::delete_grabber_project(std::int64_t id) {
  return with_database([&](Database& db) { return grabber::delete_grabber_project(db, id); });
}

}  // namespace orvane::core
