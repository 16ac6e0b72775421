#pragma once
// Running an outside program to its end from an argument vector: no shell, the engine's environment,
// the program looked up on PATH when it has no slash, its output discarded. Blocks: for the
// blocking pool (see child_process.hpp for what every child gets).

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::platform {

// Starts argv[0] with the rest as its arguments and waits for it. Gives its exit status (128 plus
// the signal number when a signal ended it), or why it could not start. An empty argv is
// `errc::invalid_argument`.
std::expected<int, std::error_code> run_and_wait(const std::vector<std::string>& argv);

}  // namespace orvane::platform
