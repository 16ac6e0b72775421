#pragma once
// FTP servers on 127.0.0.1 for the FTP client's tests: a scripted pyftpdlib server with a command
// log and faults on demand, vsftpd as a real-world peer, and a local certificate authority for
// FTPS. Each server is ready (listening) when its constructor returns.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/engine_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {

// Runs a tool of the system (absolute path first) with standard input from `input`; throws with its
// output when it fails.
void run_tool(const std::vector<std::string>& args, const std::filesystem::path& input = "/dev/null");
// Writes `content` to `file`, making its folders.
void write_file(const std::filesystem::path& file, std::string_view content);

// A certificate authority of the test, with server certificates it signed.
class TestCa {
 public:
  TestCa();
  // The CA certificate: what SSL_CERT_FILE names for the client.
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // A certificate for `names` (DNS names or IP addresses) signed by the CA, and its key.
  struct Issued {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::filesystem::path combined;  // certificate then key
  };
  Issued issue(const std::string& label, const std::vector<std::string>& names);

 private:
  TempDir dir_{"orvane-ca-"};
};

class ScriptedFtp {
 public:
  // `args` are the script's options (see tests/support/scripted_ftp.py): faults, users, TLS.
  explicit ScriptedFtp(std::vector<std::string> args = {});

  int port() const { return port_; }
  // Writes a file to serve at "/name".
  void put(const std::string& name, std::string_view content);
  // "scheme://[userinfo@]127.0.0.1:PORT/path".
  std::string url(std::string_view path, std::string_view scheme = "ftp", std::string_view userinfo = "") const;
  // The command lines received so far, in order.
  std::vector<std::string> commands() const;
  std::string output() const { return process_->output(); }

 private:
  TempDir dir_{"orvane-ftp-"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

class Vsftpd {
 public:
  // Anonymous access to a folder of its own; with `tls`, FTPS required for control and data, and
  // the data connections must reuse the control connection's TLS session.
  explicit Vsftpd(std::optional<TestCa::Issued> tls = std::nullopt, int port = 0);

  int port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  void put(const std::string& name, std::string_view content);
  // The address of "/name" under the root.
  std::string url(std::string_view path, std::string_view scheme = "ftp") const;
  // The server's protocol log (one line per command and reply).
  std::string log() const;
  // Ends the server and every session it serves.
  void stop();
  // Starts it again on the same port with the same files.
  void start();

 private:
  TempDir dir_{"orvane-vsftpd-"};
  std::filesystem::path root_;
  std::filesystem::path conf_;
  std::string settings_;  // the configuration but its port
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvane::test
