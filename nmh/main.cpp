/*
 * Hands the command line to the bridge and returns its exit code.
 */
#include "nmh/bridge.hpp"

int main(int argc, char** argv) { return orvane::nmh::bridge_main(argc, argv); }
