#include "core/archive/extract.hpp"

#include "base/unicode.hpp"
#include "core/archive/names.hpp"
#include "core/archive/tool.hpp"
#include "core/archive/zip.hpp"
#include "core/names/filename.hpp"
#include "platform/disk.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::EngineError;

bool is_zip(const fs::path& archive) { return base::ascii_lower(archive.filename().string()).ends_with(".zip"); }

// Creates the first free "<name>", "<name> (1)", ... beside the archive; creating it exclusively
// claims it, so two extractions of one archive never share a folder.
proto::Result<fs::path> claim_folder(const fs::path& dir, const std::string& name) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto folder = unique_path(dir, name);
    std::error_code ec;
    if (fs::create_directories(dir, ec); ec) return std::unexpected(EngineError::io(ec));
    if (fs::create_directory(folder, ec)) return folder;
    if (ec) return std::unexpected(EngineError::io(ec));
  }
  return std::unexpected(EngineError::io(std::make_error_code(std::errc::file_exists)));
}

// Leaves `folder` empty, so a tool that unpacks the whole archive after the in-process pass does
// not find its entries there already and store them a second time under new names.
void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

asio::awaitable<proto::Result<void>> unpack_into(BlockingPool& pool, fs::path archive, fs::path folder) {
  if (!is_zip(archive)) co_return co_await extract_with_tool(std::move(archive), std::move(folder));
  auto job = [&archive, &folder] { return unpack_zip(archive, folder, platform::available_bytes(folder)); };
  auto done = co_await pool.try_run(std::move(job));
  const bool unsupported = !done && done.error().kind() == proto::ErrorKind::Invalid &&
                           done.error().text().starts_with("unsupported");
  if (!unsupported) co_return done;
  empty_folder(folder);
  co_return co_await extract_with_tool(std::move(archive), std::move(folder));
}

}  // namespace

asio::awaitable<proto::Result<fs::path>> extract_archive(BlockingPool& pool, fs::path archive) {
  const auto dir = archive.parent_path();
  if (dir.empty()) co_return std::unexpected(EngineError::invalid("the archive has no folder"));
  auto folder = claim_folder(dir, archive_folder_name(archive.filename().string()));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto done = co_await unpack_into(pool, archive, *folder);
  if (!done) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    co_return std::unexpected(std::move(done.error()));
  }
  co_return std::move(*folder);
}

}  // namespace orvane::core
