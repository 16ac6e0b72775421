#pragma once
// The processes of a process group, read from /proc, for tests that check a group was ended.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {

// The live processes of process group `group` (fields 3 and 5 of /proc/<pid>/stat); a zombie has
// ended and waits only for its reaper, which may be a slow init in a container.
inline std::vector<int> group_members(int group) {
  std::vector<int> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    const std::string stat(std::istreambuf_iterator<char>(in), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int parent = 0, pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group && state != "Z") found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace orvane::test
