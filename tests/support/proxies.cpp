#include "tests/support/proxies.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/wait.hpp"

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

namespace {

// The inodes of the sockets listening on `port` of 127.0.0.1 or of every address, from the kernel's
// table: "sl local rem st ... inode" with the address and port in hex, state 0A for LISTEN.
std::vector<std::string> listening_inodes(int port) {
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    const auto address = local.substr(0, colon);
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (address == "0100007F" || address == "00000000") inodes.push_back(inode);
  }
  return inodes;
}

// Ended (a zombie not yet reaped counts) or gone.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

}  // namespace

bool listens_on(pid_t pid, int port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto target = std::filesystem::read_symlink(it->path(), ec).string();
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
    ec.clear();
  }
  return false;
}

std::unique_ptr<ChildProcess> start_on_port(int& port, bool fixed, std::string_view what,
                                            const std::function<std::unique_ptr<ChildProcess>(int)>& start) {
  constexpr int kAttempts = 5;
  std::string last;
  for (int attempt = 0; attempt < (fixed ? 1 : kAttempts); ++attempt) {
    if (!fixed) port = free_port();
    auto child = start(port);
    const pid_t pid = child->pid();
    const int chosen = port;
    wait_until([&] { return listens_on(pid, chosen) || has_ended(pid); });
    if (listens_on(pid, chosen)) return child;
    last = child->output();
  }
  throw std::runtime_error(std::string(what) + " did not listen on its port: " + last);
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no port to hold closed");
  }
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ProxyPeer::address() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

std::string ProxyPeer::address_with_credentials() const {
  return scheme_ + "://" + percent_encode(user_) + ":" + percent_encode(password_) + "@127.0.0.1:" +
         std::to_string(port_);
}

void ProxyPeer::start(const std::filesystem::path& program, const std::function<std::vector<std::string>(int)>& args) {
  if (!std::filesystem::exists(program)) throw std::runtime_error(program.string() + " is not installed");
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string()};
  process_ = start_on_port(port_, false, program.string(),
                           [&](int port) { return std::make_unique<ChildProcess>(program, args(port), env); });
}

TinyProxy::TinyProxy(std::string user, std::string password) : ProxyPeer("http", std::move(user), std::move(password)) {
  const auto conf = dir_.path() / "tinyproxy.conf";
  start("/usr/bin/tinyproxy", [&](int port) {
    std::ofstream out(conf);
    out << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 60\n"
        << "MaxClients 50\n"
        << "LogLevel Info\n";
    if (!this->user().empty()) out << "BasicAuth " << this->user() << " " << this->password() << "\n";
    return std::vector<std::string>{"-d", "-c", conf.string()};
  });
}

MicroSocks::MicroSocks(std::string user, std::string password)
    : ProxyPeer("socks5", std::move(user), std::move(password)) {
  start("/usr/bin/microsocks", [&](int port) {
    return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-u", this->user(), "-P", this->password()};
  });
}

}  // namespace orvane::test
