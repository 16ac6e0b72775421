#include "tests/support/sftp_servers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/ftp_servers.hpp"
#include "tests/support/proxies.hpp"

namespace orvane::test {
namespace {

const std::vector<std::string> kSshEnvironment{"PATH=/usr/bin:/bin"};

// The test user, made under a lock: test processes running side by side would otherwise race on
// the password files.
void ensure_user(const std::filesystem::path& scratch) {
  const int lock = ::open("/tmp/orvane-sftp-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test user's creation");
  try {
    const std::string user(Sshd::kUser);
    if (::getpwnam(user.c_str()) == nullptr) {
      run_tool({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/bin/sh", user});
    }
    write_file(scratch / "chpasswd", user + ":" + std::string(Sshd::kPassword) + "\n");
    run_tool({"/usr/sbin/chpasswd"}, scratch / "chpasswd");
  } catch (...) {
    ::close(lock);
    throw;
  }
  ::close(lock);
}

}  // namespace

std::string sshd_unavailable() {
  if (::geteuid() != 0) return "sshd tests need root (a password user and sshd's own folder)";
  if (!std::filesystem::exists("/usr/sbin/sshd")) return "no /usr/sbin/sshd";
  return {};
}

Sshd::Sshd() : root_(dir_.path() / "files") {
  std::filesystem::create_directories(root_);
  // The user reads the files; the keys and the configuration stay root's.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(root_.c_str(), 0755);
  std::filesystem::create_directories("/run/sshd");
  ensure_user(dir_.path());
  start();
}

void Sshd::put(const std::string& name, std::string_view content) {
  write_file(root_ / name, content);
  ::chmod((root_ / name).c_str(), 0644);
}

std::string Sshd::url(std::string_view name) const { return url_with_password(name, "s3cret%20pass"); }

std::string Sshd::url_with_password(std::string_view name, std::string_view password) const {
  return "sftp://" + std::string(kUser) + ":" + std::string(password) + "@127.0.0.1:" + std::to_string(port_) +
         (root_ / std::string(name)).string();
}

std::filesystem::path Sshd::public_key() const { return dir_.path() / ("key" + std::to_string(keys_) + ".pub"); }

std::string Sshd::log() const { return earlier_log_ + (process_ ? process_->output() : std::string()); }

void Sshd::start() {
  ++keys_;
  const auto key = dir_.path() / ("key" + std::to_string(keys_));
  run_tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
  const auto config = dir_.path() / "sshd_config";
  // The first start picks a port; a restart keeps it.
  process_ = start_on_port(port_, port_ != 0, "sshd", [&](int port) {
    write_file(config, "Port " + std::to_string(port) +
                           "\nListenAddress 127.0.0.1\nHostKey " + key.string() + "\nPidFile none\n"
                           "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
                           "UsePAM no\nPermitRootLogin no\nStrictModes no\nAuthorizedKeysFile none\n"
                           "MaxStartups 100\nMaxSessions 100\nLogLevel VERBOSE\n"
                           "Subsystem sftp internal-sftp\n");
    return std::make_unique<ChildProcess>("/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", config.string()},
                                          kSshEnvironment);
  });
}

void Sshd::stop() {
  if (!process_) return;
  process_->send_signal(SIGTERM);
  process_->wait_exit();
  earlier_log_ += process_->output();
  process_.reset();
}

void Sshd::restart_with_new_key() {
  stop();
  start();
}

ScriptedSftp::ScriptedSftp(std::vector<std::string> args) {
  std::filesystem::create_directories(dir_.path() / "root");
  std::vector<std::string> all{std::string(ORVANE_SOURCE_DIR) + "/tests/support/scripted_sftp.py", "--root",
                               (dir_.path() / "root").string()};
  all.insert(all.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>("/usr/bin/python3", all, kSshEnvironment);
  if (!process_->wait_for_line("ready ")) throw std::runtime_error("the SFTP script did not start: " + process_->output());
  const std::string out = process_->output();
  port_ = std::stoi(out.substr(out.find("ready ") + 6));
}

void ScriptedSftp::put(const std::string& name, std::string_view content) { write_file(dir_.path() / "root" / name, content); }

std::string ScriptedSftp::url(std::string_view name) const {
  return "sftp://user:pass@127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
}

}  // namespace orvane::test
