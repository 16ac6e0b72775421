#pragma once
// SFTP servers on 127.0.0.1 for the SFTP tests: OpenSSH's sshd with a host key and a password user
// of its own, and a scripted paramiko server with faults on demand. Each is listening when its
// constructor returns.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/engine_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {

// Why an sshd cannot run here (it needs root for logins and the privilege-separation folder), or
// empty when it can.
std::string sshd_unavailable();

class Sshd {
 public:
  static constexpr std::string_view kUser = "orvane-sftp";
  static constexpr std::string_view kPassword = "s3cret pass";

  // A new ed25519 host key; the password user is created (once per machine) or given its password.
  Sshd();

  int port() const { return port_; }
  // A folder the user may read, whose files are served by absolute path.
  const std::filesystem::path& root() const { return root_; }
  void put(const std::string& name, std::string_view content);
  // "sftp://user:password@127.0.0.1:PORT<root>/<name>" with the user's password or `password`.
  std::string url(std::string_view name) const;
  std::string url_with_password(std::string_view name, std::string_view password) const;
  // The public half of the current host key.
  std::filesystem::path public_key() const;
  // The server's log: connections, logins and sessions, one event a line.
  std::string log() const;
  // Restarts on the same port with a new host key.
  void restart_with_new_key();

 private:
  void start();
  void stop();

  TempDir dir_{"orvane-sshd-"};
  std::filesystem::path root_;
  int keys_ = 0;
  int port_ = 0;
  std::string earlier_log_;
  std::unique_ptr<ChildProcess> process_;
};

// tests/support/scripted_sftp.py: one user "user" with password "pass", files from its root, and the
// faults its options name.
class ScriptedSftp {
 public:
  explicit ScriptedSftp(std::vector<std::string> args = {});

  int port() const { return port_; }
  void put(const std::string& name, std::string_view content);
  // "sftp://user:pass@127.0.0.1:PORT/<name>".
  std::string url(std::string_view name) const;
  std::string output() const { return process_->output(); }
  // True once the server logged `text` on a line of its own.
  bool wait_for(std::string_view text) { return process_->wait_for_line(text); }

 private:
  TempDir dir_{"orvane-sftp-"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvane::test
