#pragma once
// Real proxies on 127.0.0.1 for client tests: tinyproxy (HTTP, Basic auth) and microsocks (SOCKS5
// with user name and password), each on a free port with its own configuration, ready (accepting
// connections) when the constructor returns.

#include <memory>
#include <string>

#include "tests/support/engine_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {

// A port that was free a moment ago (bound to port 0, then released).
int free_port();
// Connects to 127.0.0.1:port until it accepts or the deadline passes.
bool wait_listening(int port, Clock::duration limit = kDeadline);

class ProxyPeer {
 public:
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // "scheme://127.0.0.1:PORT" without credentials.
  std::string address() const;
  // "scheme://user:password@127.0.0.1:PORT".
  std::string address_with_credentials() const;
  std::string output() const { return process_ ? process_->output() : std::string(); }

 protected:
  ProxyPeer(std::string scheme, std::string user, std::string password)
      : scheme_(std::move(scheme)), user_(std::move(user)), password_(std::move(password)) {}
  void start(const std::filesystem::path& program, const std::vector<std::string>& args);

  TempDir dir_{"orvane-proxy-"};
  int port_ = 0;

 private:
  std::string scheme_;
  std::string user_;
  std::string password_;
  std::unique_ptr<ChildProcess> process_;
};

// tinyproxy with `BasicAuth user password` (none when `user` is empty); it adds
// "Via: 1.1 tinyproxy…" to what it forwards.
class TinyProxy : public ProxyPeer {
 public:
  // tinyproxy allows only [-a-z0-9._] in both.
  TinyProxy(std::string user = "proxyuser", std::string password = "proxy.pass-1");
};

// microsocks with `-u user -P password`.
class MicroSocks : public ProxyPeer {
 public:
  MicroSocks(std::string user = "socksuser", std::string password = "s@cks:pass");
};

}  // namespace orvane::test
