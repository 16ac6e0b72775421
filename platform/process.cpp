/*
 * Runs a program through spawn_child with its output discarded and blocks until it ends; an empty
 * vector is refused before argv[0] is read.
 */
#include "platform/process.hpp"

#include "platform/child_process.hpp"

namespace orvane::platform {

std::expected<int, std::error_code> run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto child = spawn_child(argv[0], std::span(argv).subspan(1), ChildOutput::Discard);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

}  // namespace orvane::platform
