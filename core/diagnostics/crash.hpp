#pragma once
// Crash files: when the engine dies of a fatal error and the user allows it
// (`advanced.crash_reports`), a redacted description and backtrace land in <data>/crashes/ before
// the previous handler runs, so the process still ends the way it would have.

#include <ctime>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace orvane::core {

inline constexpr std::string_view kCrashFolder = "crashes";

// Installs the terminate handler and the fatal-signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) on an alternate stack. Once per process, right after the console is set up.
void install_crash_hook(const std::filesystem::path& data_dir);
// Gives the calling thread its own alternate signal stack, so a stack overflow there still
// reaches the handler. Threads of the engine call it when they start.
void prepare_crash_stack();

// "crash-%Y%m%d-%H%M%S.txt" in local time.
std::string crash_file_name(std::time_t when);
// "panicked at <location>", then ":\n<message>" when there is one; both already redacted.
std::string crash_description(std::string_view location, std::string_view message);
// The header line, the description, an empty line, the backtrace and a final line feed.
std::string crash_file_content(std::string_view description, std::string_view backtrace);

// A fatal error of our own: writes the crash file (when allowed), prints the failure to standard
// error and aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace orvane::core
