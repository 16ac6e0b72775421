/*
 * Turns a launch request into one JSON line and puts it at the end of the record file. The
 * installer is read whole and hashed, the command is then described according to its kind, and
 * last the old record plus the new line go to a sibling file that is renamed over the record.
 */
#include "desktop/updater/recording_launcher.hpp"

#include <fstream>
#include <iterator>

#include <sodium.h>

#include "base/hex.hpp"
#include "base/json/json.hpp"

namespace orvane::desktop::updater {

namespace fs = std::filesystem;

std::expected<void, std::string> RecordingLauncher::launch(const LaunchRequest& request) {
  const auto& installer = request.installer;
  // A folder has no bytes of its own to hash, so the program file inside it stands for that kind.
  const fs::path file = installer.kind == InstallerKind::Folder ? installer.path / "orvane-desktop" : installer.path;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  const std::string hex = base::hex_lower({reinterpret_cast<const char*>(digest), sizeof digest});
  json::Value line = json::Value::object();
  line["kind"] = installer.kind == InstallerKind::Nsis ? "nsis" : installer.kind == InstallerKind::Msi ? "msi" : "folder";
  line["sha256"] = hex;
  line["package"] = request.package_kind ? json::Value(*request.package_kind) : json::Value();
  if (installer.kind == InstallerKind::Msi) {
    // An MSI package is opened by another program, so the program comes from msi_command here, not
    // from the installer's path.
    auto command = msi_command(installer.path.native(), request.args, std::nullopt);
    line["program"] = command.program;
    line["parameters"] = command.parameters;
  } else {
    line["program"] = file.native();
    line["parameters"] = installer.kind == InstallerKind::Nsis ? nsis_parameters(request.args) : request.args;
  }
  // Whole lines only: the file is replaced, so a reader sees it before or after, never half.
  std::string text;
  // A record that does not exist yet leaves the text empty, so the first call starts the file.
  if (std::ifstream old(record_, std::ios::binary); old) text.assign(std::istreambuf_iterator<char>(old), {});
  text += json::dump(line) + "\n";
  // This extends the name, as in "runs.jsonl.part", and stays in the same folder, so the rename
  // does not cross filesystems.
  fs::path part = record_;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered write errors may show only at the flush, so it has to succeed before the rename
    // replaces the old record.
    if (!out.flush()) return std::unexpected(std::string("the recording launcher could not write its record"));
  }
  std::error_code ec;
  fs::rename(part, record_, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace orvane::desktop::updater
