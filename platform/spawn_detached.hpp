#pragma once
// Starting a program that outlives its starter: its own session, standard streams on /dev/null,
// no descriptor of ours inherited, same environment and working directory.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

namespace orvane::platform {

// The directory of the running executable (/proc/self/exe, never argv[0]).
std::expected<std::filesystem::path, std::error_code> own_exe_dir();

// Starts `program` with no arguments. Fails with the errno of the step that failed, the exec of
// the program included (ENOENT when it is missing). The child is reaped in the background, so it
// never lingers as a zombie, and nothing waits for it to be ready.
std::expected<pid_t, std::error_code> spawn_detached(const std::filesystem::path& program);

}  // namespace orvane::platform
