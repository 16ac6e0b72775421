#include "core/diagnostics/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "log/redact.hpp"
#include "core/diagnostics/store.hpp"
#include "core/version/version.hpp"

namespace orvane::core {
namespace {

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 128;
// Large enough for the handler's own frames plus backtrace(); the usual SIGSTKSZ is too small.
constexpr std::size_t kAltStackSize = 64 * 1024;

struct Hook {
  std::string crash_dir;  // fixed at install, read by the handlers without allocating
  std::string header;
  std::terminate_handler previous_terminate = nullptr;
  std::array<struct sigaction, 32> previous_signal{};
};

Hook& hook() {
  static Hook h;
  return h;
}

// One crash file per process: abort() after a terminate or a panic must not replace the richer
// file with a bare signal report.
std::atomic<bool> g_written{false};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Opens <crashes>/crash-<local time>.txt for replacing; -1 when that fails. No allocation, so the
// signal handlers can use it too.
int open_crash_file() {
  const Hook& h = hook();
  if (h.crash_dir.empty()) return -1;
  ::mkdir(h.crash_dir.c_str(), 0700);  // already there is fine; the data folder exists
  std::array<char, 4096> path{};
  std::tm tm{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &tm);
  const auto r = fmt::format_to_n(path.data(), path.size() - 1, "{}/crash-{:04}{:02}{:02}-{:02}{:02}{:02}.txt",
                                  h.crash_dir, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                  tm.tm_sec);
  if (r.size >= path.size()) return -1;
  return ::open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// The backtrace as text, for the paths that may allocate.
std::string backtrace_text() {
  std::array<void*, kMaxFrames> frames{};
  const int n = ::backtrace(frames.data(), kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:>3}: {}\n", i, symbols ? symbols.get()[i] : fmt::format("{}", frames[i]));
  }
  return out;
}

void write_crash_file(std::string_view location, std::string_view message) {
  if (!crash_reports_enabled() || g_written.exchange(true)) return;
  const std::string description = crash_description(log::redact(location), log::redact(message));
  const std::string content = crash_file_content(description, log::redact(backtrace_text()));
  const int fd = open_crash_file();
  if (fd < 0) return;
  write_all(fd, content);
  ::close(fd);
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

// Async-signal-safe: the texts are fixed, the frames go straight to the file.
void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  if (crash_reports_enabled() && !g_written.exchange(true)) {
    const int fd = open_crash_file();
    if (fd >= 0) {
      write_all(fd, hook().header);
      write_all(fd, "panicked at unknown:\nfatal signal ");
      write_all(fd, signal_name(sig));
      write_all(fd, "\n\n");
      std::array<void*, kMaxFrames> frames{};
      const int n = ::backtrace(frames.data(), kMaxFrames);
      ::backtrace_symbols_fd(frames.data(), n, fd);
      write_all(fd, "\n");
      ::close(fd);
    }
  }
  // Hand over to whoever handled the signal before; with the default action back in place the
  // fault repeats (or abort() raises again) and the process dies by its signal.
  struct sigaction& previous = hook().previous_signal[static_cast<std::size_t>(sig)];
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
    return;
  }
  ::sigaction(sig, &previous, nullptr);
  if (sig == SIGABRT || info == nullptr || info->si_code <= 0) ::raise(sig);
}

std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

void on_terminate() {
  std::string message = "terminate called without an active exception";
  std::string console = message + "\n";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "terminate called after throwing an unknown exception";
    }
    console = fmt::format("terminate called after throwing an instance of '{}'\n  what():  {}\n",
                          current_exception_type(), log::redact(message));
  }
  write_crash_file("unknown", message);
  // The runtime's own handler would print the exception text unredacted; say the same, redacted.
  const auto previous = hook().previous_terminate;
  if (previous && previous != &__gnu_cxx::__verbose_terminate_handler) previous();
  write_all(STDERR_FILENO, console);
  std::abort();
}

}  // namespace

std::string crash_file_name(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return fmt::format("crash-{:04}{:02}{:02}-{:02}{:02}{:02}.txt", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string crash_description(std::string_view location, std::string_view message) {
  std::string out = fmt::format("panicked at {}", location);
  if (!message.empty()) out += fmt::format(":\n{}", message);
  return out;
}

std::string crash_file_content(std::string_view description, std::string_view backtrace) {
  return fmt::format("ORVANE {} on {} {}\n{}\n\n{}\n", kVersion, kOs, machine_arch(), description, backtrace);
}

// A thread's own alternate stack, given back before the thread's memory goes.
class AltStack {
 public:
  AltStack() : memory_(kAltStackSize) {
    stack_t ss{};
    ss.ss_sp = memory_.data();
    ss.ss_size = memory_.size();
    installed_ = ::sigaltstack(&ss, nullptr) == 0;
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  ~AltStack() {
    if (!installed_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }

 private:
  std::vector<char> memory_;
  bool installed_ = false;
};

void prepare_crash_stack() {
  // A stack someone else set up (a sanitizer runtime, say) stays: they will also take it down.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  thread_local AltStack stack;
}

void install_crash_hook(const std::filesystem::path& data_dir) {
  Hook& h = hook();
  h.crash_dir = (data_dir / kCrashFolder).string();
  h.header = fmt::format("ORVANE {} on {} {}\n", kVersion, kOs, machine_arch());
  // Loads the unwinder now: its first use allocates, which a signal handler must not do.
  std::array<void*, 2> warm{};
  ::backtrace(warm.data(), static_cast<int>(warm.size()));
  prepare_crash_stack();
  h.previous_terminate = std::set_terminate(&on_terminate);
  for (int sig : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &h.previous_signal[static_cast<std::size_t>(sig)]);
  }
}

void panic(std::string_view message, std::source_location where) {
  const std::string location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  write_crash_file(location, message);
  const std::string line = crash_description(log::redact(location), log::redact(message)) + "\n";
  write_all(STDERR_FILENO, line);
  std::abort();
}

}  // namespace orvane::core
