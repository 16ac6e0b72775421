#pragma once
// Real proxies on 127.0.0.1 for client tests: tinyproxy (HTTP, Basic auth) and microsocks (SOCKS5
// with user name and password), each on a free port with its own configuration, ready (accepting
// connections) when the constructor returns.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/engine_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {

// A port that was free a moment ago (bound to port 0, then released).
int free_port();
// Connects to 127.0.0.1:port until it accepts or the deadline passes.
bool wait_listening(int port, Clock::duration limit = kDeadline);
// True while the process `pid` itself holds a socket listening on 127.0.0.1:`port` (or on all
// addresses there).
bool listens_on(pid_t pid, int port);

// Starts a program that must be given its port before it starts. `start(port)` runs on a port that
// was free a moment ago (on `port` as it is when `fixed`), until the program started is the one
// listening there: another process may take the port in between, and then the program ends or
// never listens, and the next attempt takes another port. `port` is the port it got. Throws with
// `what` and the last program's output when no attempt gets there.
std::unique_ptr<ChildProcess> start_on_port(int& port, bool fixed, std::string_view what,
                                            const std::function<std::unique_ptr<ChildProcess>(int)>& start);

// A port of 127.0.0.1 that refuses every connection while this lives: bound and never listening,
// so no other program can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
  // `args(port)`: the program's arguments to listen on `port` (writing what configuration it reads).
  void start(const std::filesystem::path& program, const std::function<std::vector<std::string>(int)>& args);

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
