#pragma once
// The tests' launcher (test builds only): instead of starting anything it appends what it was
// handed to a file, one JSON line each: the kind, the program and parameters it would run, and the
// SHA-256 of the installer's bytes.

#include <filesystem>

#include "desktop/updater/installer.hpp"

namespace orvane::desktop::updater {

class RecordingLauncher : public Launcher {
 public:
  explicit RecordingLauncher(std::filesystem::path record) : record_(std::move(record)) {}
  std::expected<void, std::string> launch(const LaunchRequest& request) override;

 private:
  std::filesystem::path record_;
};

}  // namespace orvane::desktop::updater
