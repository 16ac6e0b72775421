#include "tests/support/proxies.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace orvane::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_listening(int port, Clock::duration limit) {
  // Nothing to wait on but the child's listen(): try again until it accepts.
  return wait_until(
      [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = loopback(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      limit);
}

std::string ProxyPeer::address() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

std::string ProxyPeer::address_with_credentials() const {
  return scheme_ + "://" + percent_encode(user_) + ":" + percent_encode(password_) + "@127.0.0.1:" +
         std::to_string(port_);
}

void ProxyPeer::start(const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (!std::filesystem::exists(program)) throw std::runtime_error(program.string() + " is not installed");
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string()};
  process_ = std::make_unique<ChildProcess>(program, args, env);
  if (!wait_listening(port_)) throw std::runtime_error(program.string() + " did not listen: " + process_->output());
}

TinyProxy::TinyProxy(std::string user, std::string password) : ProxyPeer("http", std::move(user), std::move(password)) {
  port_ = free_port();
  const auto conf = dir_.path() / "tinyproxy.conf";
  std::ofstream out(conf);
  out << "Port " << port_ << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 60\n"
      << "MaxClients 50\n"
      << "LogLevel Info\n";
  if (!this->user().empty()) out << "BasicAuth " << this->user() << " " << this->password() << "\n";
  out.close();
  start("/usr/bin/tinyproxy", {"-d", "-c", conf.string()});
}

MicroSocks::MicroSocks(std::string user, std::string password)
    : ProxyPeer("socks5", std::move(user), std::move(password)) {
  port_ = free_port();
  start("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", std::to_string(port_), "-u", this->user(), "-P", this->password()});
}

}  // namespace orvane::test
