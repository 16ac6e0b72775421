#include "tests/support/ftp_servers.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/proxies.hpp"

namespace orvane::test {
namespace {

// The whole environment of the tools and servers, so settings of the test runner don't reach them.
const std::vector<std::string> kToolEnvironment{"PATH=/usr/bin:/bin"};

// A file that can't be opened gives an empty string. Vsftpd::stop relies on this when a process
// ends between the listing and the read.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool is_address(const std::string& name) { return !name.empty() && (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == ':'); }

}  // namespace

void run_tool(const std::vector<std::string>& args, const std::filesystem::path& input) {
  // args.front() must exist and be a full path, as the child is started without a search through
  // PATH.
  ChildProcess tool(args.front(), std::vector<std::string>(args.begin() + 1, args.end()), kToolEnvironment, input);
  const auto status = tool.wait_exit();
  // No status means the tool was still running at the deadline; the destructor of `tool` then
  // kills it as the exception leaves.
  if (!status || !status->exited_with(0)) throw std::runtime_error(args.front() + " failed: " + tool.output());
}

void write_file(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

TestCa::TestCa() {
  const auto d = dir_.path();
  run_tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=orvane test CA",
            "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string()});
}

// Makes a key and a signing request, signs the request with the root, then joins the results.
// `names` must not be empty, since the first one becomes the subject, and a label used again
// overwrites the earlier files.
TestCa::Issued TestCa::issue(const std::string& label, const std::vector<std::string>& names) {
  const auto d = dir_.path();
  Issued issued{d / (label + ".pem"), d / (label + ".key"), d / (label + "-combined.pem")};
  std::string alt = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    alt += (i ? "," : "") + std::string(is_address(names[i]) ? "IP:" : "DNS:") + names[i];
  }
  write_file(d / (label + ".ext"), alt + "\n");
  run_tool({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + names.front(), "-keyout",
            issued.key.string(), "-out", (d / (label + ".csr")).string()});
  run_tool({"/usr/bin/openssl", "x509", "-req", "-in", (d / (label + ".csr")).string(), "-CA", ca_file().string(),
            "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile",
            (d / (label + ".ext")).string(), "-out", issued.cert.string()});
  // Certificate first, then its key, in one PEM file.
  write_file(issued.combined, read_file(issued.cert) + read_file(issued.key));
  return issued;
}

ScriptedFtp::ScriptedFtp(std::vector<std::string> args) {
  std::filesystem::create_directories(dir_.path() / "root");
  std::vector<std::string> all{std::string(ORVANE_SOURCE_DIR) + "/tests/support/scripted_ftp.py", "--root",
                               (dir_.path() / "root").string(), "--log", (dir_.path() / "commands.log").string()};
  all.insert(all.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>("/usr/bin/python3", all, kToolEnvironment);
  // Waiting for the complete line makes sure that the port number after "ready " is whole: "ready
  // 40213" gives 40213, as the 6 skips the word and its space and stoi stops at the line's end.
  if (!process_->wait_for_line("ready ")) throw std::runtime_error("the FTP script did not start: " + process_->output());
  const std::string out = process_->output();
  port_ = std::stoi(out.substr(out.find("ready ") + 6));
}

void ScriptedFtp::put(const std::string& name, std::string_view content) { write_file(dir_.path() / "root" / name, content); }

std::string ScriptedFtp::url(std::string_view path, std::string_view scheme, std::string_view userinfo) const {
  std::string at = userinfo.empty() ? std::string() : std::string(userinfo) + "@";
  return std::string(scheme) + "://" + at + "127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> ScriptedFtp::commands() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_.path() / "commands.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Vsftpd::Vsftpd(std::optional<TestCa::Issued> tls, int port) : root_(dir_.path() / "root"), conf_(dir_.path() / "vsftpd.conf") {
  const auto d = dir_.path();
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(d / "empty");
  std::filesystem::permissions(root_, std::filesystem::perms(0755));
  port_ = port;
  std::ostringstream conf;
  conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
       << "background=NO\nrun_as_launching_user=YES\nseccomp_sandbox=NO\n"
       << "anonymous_enable=YES\nno_anon_password=YES\nanon_root=" << root_.string() << "\n"
       << "local_enable=NO\nwrite_enable=NO\nsecure_chroot_dir=" << (d / "empty").string() << "\n"
       << "pasv_enable=YES\npasv_address=127.0.0.1\nmax_clients=64\nmax_per_ip=64\n"
       << "log_ftp_protocol=YES\nxferlog_enable=YES\nxferlog_std_format=NO\nvsftpd_log_file=" << (d / "vsftpd.log").string() << "\n"
       << "idle_session_timeout=600\ndata_connection_timeout=600\n";
  // With a certificate, anonymous logins and transfers must use TLS, and a data connection has to
  // resume the TLS session of its control connection.
  if (tls) {
    conf << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
         << "require_ssl_reuse=YES\nssl_ciphers=HIGH\nrsa_cert_file=" << tls->cert.string() << "\n"
         << "rsa_private_key_file=" << tls->key.string() << "\n";
  }
  // Kept without the port, which start adds, so that each attempt can write a complete
  // configuration for the port it is given.
  settings_ = conf.str();
  start();
}

void Vsftpd::start() {
  // The first start picks a port unless one was given; a restart keeps it.
  process_ = start_on_port(port_, port_ != 0, "vsftpd", [this](int port) {
    write_file(conf_, settings_ + "listen_port=" + std::to_string(port) + "\n");
    return std::make_unique<ChildProcess>("/usr/sbin/vsftpd", std::vector<std::string>{conf_.string()}, kToolEnvironment);
  });
}

void Vsftpd::stop() {
  // Each session runs in a process of its own that may leave the server's group: every process
  // started with this server's configuration goes.
  ::kill(-process_->pid(), SIGKILL);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    // The kernel separates the arguments with zero bytes; as spaces, they let the prefix and the
    // path be compared as plain text. The configuration path lies in this object's own folder, so
    // other vsftpd servers are spared.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.starts_with("/usr/sbin/vsftpd ") && cmdline.find(conf_.string()) != std::string::npos) {
      ::kill(std::stoi(name), SIGKILL);
    }
  }
  // Reaps the killed server and joins its reader thread.
  process_.reset();
}

void Vsftpd::put(const std::string& name, std::string_view content) {
  const auto file = root_ / name;
  write_file(file, content);
  // By default vsftpd gives anonymous users only world-readable files, and the umask of the test
  // run could have taken that right away.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
}

std::string Vsftpd::url(std::string_view path, std::string_view scheme) const {
  // Run as the launching user, the server serves the real file system without a chroot.
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + root_.string() + std::string(path);
}

std::string Vsftpd::log() const { return read_file(dir_.path() / "vsftpd.log"); }

}  // namespace orvane::test
