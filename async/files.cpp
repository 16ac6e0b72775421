/*
 * Moves a whole-file write onto a pool thread and resumes the caller with its outcome as a result.
 */
#include "async/files.hpp"

#include "platform/files.hpp"

namespace orvane::core {

boost::asio::awaitable<proto::Result<void>> replace_file_on(BlockingPool& pool, std::filesystem::path path,
                                                            std::string content, mode_t mode) {
  auto write = [path = std::move(path), content = std::move(content), mode]() -> proto::Result<void> {
    if (auto written = platform::replace_file(path, content, mode); !written) {
      return std::unexpected(proto::EngineError::io(written.error()));
    }
    return {};
  };
  // An exception thrown by the job is rethrown here; only a failed write comes back as an error.
  co_return co_await pool.run(std::move(write));
}

}  // namespace orvane::core
