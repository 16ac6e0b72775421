#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cli/run.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvane::cli {

int cli_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    (exit->to_stdout ? std::cout : std::cerr) << exit->text << std::flush;
    return exit->code;
  }

  Io io{std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
  const Options options;
  boost::asio::io_context runtime(1);
  std::optional<CliResult<>> outcome;
  auto main_routine = [&]() -> boost::asio::awaitable<void> {
    outcome = co_await run_command(std::get<Cli>(std::move(parsed)), io, options);
    // The connection's tasks end with the process; the engine runs on.
    runtime.stop();
  };
  boost::asio::co_spawn(runtime, main_routine, boost::asio::detached);
  runtime.run();
  if (!outcome) return kExitEngineError;
  if (*outcome) return 0;
  const std::string& message = outcome->error().message;
  std::cerr << "orvane: " << (io.err_tty ? escape_controls(message) : message) << '\n' << std::flush;
  return outcome->error().code;
}

}  // namespace orvane::cli

int main(int argc, char** argv) { return orvane::cli::cli_main(argc, argv); }
