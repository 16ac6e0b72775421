#pragma once
// The bridge program: the command line, the caller check and the message loop on standard input
// and output.

#include <string>
#include <vector>

namespace orvane::nmh {

// True when one argument is an allowed extension's origin or the allowed add-on id, exactly.
bool caller_allowed(const std::vector<std::string>& args);

// The whole program; its exit code.
int bridge_main(int argc, char** argv);

}  // namespace orvane::nmh
