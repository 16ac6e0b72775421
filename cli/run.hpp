#pragma once
// Carrying out one parsed command line.

#include "cli/engine.hpp"
#include "cli/grammar.hpp"

namespace orvane::cli {

boost::asio::awaitable<CliResult<>> run_command(Cli cli, Io& io, const Options& options);

// The process entry: parse, run on a single-threaded runtime, print a failure once, exit code.
int cli_main(int argc, char** argv);

}  // namespace orvane::cli
