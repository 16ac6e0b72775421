/*
 * Runs one command from argument list to exit code. run parses the arguments, carries the command
 * out as a coroutine on a single-threaded io_context and prints a failure to stderr. Its standard
 * output goes through a stream over StdoutBuffer, which remembers the first write error; cli_main
 * flushes that stream and only then looks for the error.
 */
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/spawn.hpp"
#include "cli/run.hpp"

namespace orvane::cli {

namespace {

// Standard output that keeps the error of the first write that failed, for the report at the
// end (a full disk or a closed descriptor must not pass for success).
class StdoutBuffer : public std::streambuf {
 public:
  StdoutBuffer() { reset(); }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  void reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  bool drain() {
    // write may take part of the data, say 1000 of 4096 bytes, so the loop goes on with the other
    // 3096. Once error_ is set it no longer runs, and later output is dropped.
    for (const char* at = pbase(); error_ == 0 && at < pptr();) {
      const ssize_t n = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(pptr() - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of 0 bytes counts as EIO, since retrying it could loop forever.
        error_ = n < 0 ? errno : EIO;
      } else {
        at += n;
      }
    }
    reset();
    return error_ == 0;
  }

  std::array<char, 4096> buffer_{};
  int error_ = 0;
};

int run(int argc, char** argv, std::ostream& out) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    (exit->to_stdout ? out : std::cerr) << exit->text << std::flush;
    return exit->code;
  }

  Io io{out, std::cerr, ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
  const Options options;
  boost::asio::io_context runtime(1);
  std::optional<CliResult<>> outcome;
  auto main_routine = [&]() -> boost::asio::awaitable<void> {
    outcome = co_await run_command(std::get<Cli>(std::move(parsed)), io, options);
    // The connection's tasks end with the process; the engine runs on.
    runtime.stop();
  };
  core::spawn_detached(runtime, main_routine(), "command");
  runtime.run();
  if (!outcome) return kExitEngineError;
  if (*outcome) return 0;
  const std::string& message = outcome->error().message;
  std::cerr << "orvane: " << (io.err_tty ? escape_controls(message) : message) << '\n' << std::flush;
  return outcome->error().code;
}

}  // namespace

int cli_main(int argc, char** argv) {
  StdoutBuffer buffer;
  std::ostream out(&buffer);
  const int code = run(argc, argv, out);
  // Up to 4096 bytes may still sit in the buffer; without this flush their write error would be
  // missed.
  out.flush();
  if (buffer.error() == 0) return code;
  std::cerr << "orvane: write error: " << proto::os_error_text({buffer.error(), std::generic_category()}) << '\n'
            << std::flush;
  // A write error turns success into 1 but leaves the command's own failure code.
  return code == 0 ? kExitEngineError : code;
}

}  // namespace orvane::cli

int main(int argc, char** argv) { return orvane::cli::cli_main(argc, argv); }
