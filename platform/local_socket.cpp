/*
 * Gives the engine and its clients a meeting point: a pipe name becomes a socket path in a private
 * folder, and each side opens its end there. A server takes the InstanceLock for that path and
 * then listens. The order matters, because listen_unix removes an existing socket file, and only
 * the lock shows that no running engine uses it. A client just connects, and peer_allowed judges
 * the process behind a connected descriptor. The raw descriptors returned are the caller's to
 * close.
 */
#include "platform/local_socket.hpp"
#include "platform/errno.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/unicode.hpp"

namespace orvane::platform {
namespace {


std::error_code make_error(std::errc e) { return std::make_error_code(e); }

// Closes on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close what the caller now owns.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string passwd_name(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed size, so the hint is only a start.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    // Doubles the buffer, 1024 to 2048 and so on. From 1 MiB up ERANGE counts as a failure, which
    // ends the loop.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return {};
    // Points into `buf`, so the name is copied before returning.
    std::string_view name = found->pw_name;
    return base::is_valid_utf8(name) ? std::string(name) : std::string();
  }
}

bool fill_address(const std::filesystem::path& socket, sockaddr_un& addr, socklen_t& len) {
  const std::string& p = socket.native();
  // A longer path would not fit sun_path with its NUL, and an inner NUL would cut the name short.
  if (p.size() > kMaxSocketPath || p.find('\0') != std::string::npos) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  // The address was zeroed, so a NUL already follows the path, and the length counts it: 20 bytes
  // of path add 21.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return true;
}

// Makes sure `dir` is a real directory that only we can use. lstat, so a
// symlink is never followed; chmod by path is safe after it because only we
// (or root) can replace an entry in our own folder or in sticky /tmp.
std::error_code secure_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_errno();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return last_errno();
  if (S_ISLNK(st.st_mode)) return make_error(std::errc::too_many_symbolic_link_levels);
  if (!S_ISDIR(st.st_mode)) return make_error(std::errc::not_a_directory);
  // In /tmp another user may already hold the name. Their folder is refused even at 0700, since
  // its owner controls what is in it.
  if (st.st_uid != ::getuid()) return make_error(std::errc::permission_denied);
  // Also restores our own bits when a umask took them.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return last_errno();
  return {};
}

bool usable_xdg_runtime_dir(const char* value) {
  if (value == nullptr || value[0] != '/') return false;
  struct stat st {};
  // stat follows links, so the variable may name a link to our folder; the "orvane" folder inside
  // gets the stricter lstat check.
  return ::stat(value, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

}  // namespace

std::string user_name() {
  if (const char* v = std::getenv("USERNAME"); v != nullptr && base::is_valid_utf8(v)) return v;
  if (const char* v = std::getenv("USER"); v != nullptr && *v != '\0' && base::is_valid_utf8(v)) return v;
  return passwd_name(::getuid());
}

std::string pipe_leaf(std::string_view pipe_name) {
  std::string_view leaf = pipe_name;
  if (leaf.starts_with(kPipePrefix)) leaf.remove_prefix(kPipePrefix.size());
  if (leaf.empty()) return "%";

  constexpr std::string_view kLockSuffix = ".lock";
  // For "a.lock" this is 1 and the name becomes "a%2Elock", apart from "a.lock", the lock file of
  // "a". No index equals npos.
  const std::size_t lock_dot = leaf.ends_with(kLockSuffix) ? leaf.size() - kLockSuffix.size() : std::string_view::npos;
  std::string out;
  out.reserve(leaf.size());
  for (std::size_t i = 0; i < leaf.size(); ++i) {
    char c = leaf[i];
    if (c == '/') {
      out += "%2F";
    } else if (c == '%') {
      // Escaping the escape sign keeps names apart: "a/b" gives "a%2Fb", while a literal "a%2Fb"
      // gives "a%252Fb".
      out += "%25";
    } else if (c == '\0') {
      out += "%00";
    } else if (c == '.' && (i == 0 || i == lock_dot)) {
      // One escaped dot is enough: ".." becomes "%2E.", which no longer means the parent folder.
      out += "%2E";
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<std::filesystem::path, std::error_code> runtime_dir() {
  std::filesystem::path dir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); usable_xdg_runtime_dir(xdg)) {
    dir = std::filesystem::path(xdg) / "orvane";
  } else {
    dir = std::filesystem::path("/tmp") / ("orvane-" + std::to_string(::getuid()));
  }
  // Both choices pass through here, so merely asking for the path can create the folder or change
  // its mode.
  if (std::error_code ec = secure_dir(dir)) return std::unexpected(ec);
  return dir;
}

std::expected<std::filesystem::path, std::error_code> socket_path(std::string_view pipe_name) {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path path = *dir / pipe_leaf(pipe_name);
  // The limit is for the whole path: "/run/user/1000/orvane/" takes 22 bytes and leaves 85 for the
  // leaf, where an escaped character counts as three.
  if (path.native().size() > kMaxSocketPath) return std::unexpected(make_error(std::errc::filename_too_long));
  return path;
}

std::filesystem::path lock_path(const std::filesystem::path& socket) {
  std::filesystem::path p = socket;
  p += ".lock";
  return p;
}

std::expected<InstanceLock, std::error_code> InstanceLock::acquire(const std::filesystem::path& socket) {
  // Nothing here deletes the lock file: if it went while held, a second engine could lock a fresh
  // file of the same name. O_CLOEXEC keeps programs we start from holding the lock on.
  int fd = ::open(lock_path(socket).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_errno());
  FdGuard guard(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(make_error(std::errc::permission_denied));
    return std::unexpected(last_errno());
  }
  return InstanceLock(guard.release());
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // Closing the descriptor ends the flock; a moved-from lock holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<int, std::error_code> listen_unix(const std::filesystem::path& socket) {
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(socket, addr, len)) return std::unexpected(make_error(std::errc::filename_too_long));

  // Only a socket can be a dead engine's leftover; never remove anything else.
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(make_error(std::errc::file_exists));
    // ENOENT means the file went away after the lstat, which is just as good.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_errno());
  } else if (errno != ENOENT) {
    return std::unexpected(last_errno());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_errno());
  FdGuard guard(fd);

  // The umask keeps the socket private from the moment it appears.
  mode_t old_mask = ::umask(0177);
  // bind creates the file as 0777 less the mask 0177, that is 0600.
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) return std::unexpected(std::error_code(bind_errno, std::generic_category()));
  if (::chmod(socket.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
    // The socket file exists by now, so it is removed again, after errno is saved from what unlink
    // may do to it.
    std::error_code ec = last_errno();
    ::unlink(socket.c_str());
    return std::unexpected(ec);
  }
  return guard.release();
}

std::expected<int, std::error_code> connect_unix(const std::filesystem::path& socket) {
  sockaddr_un addr;
  socklen_t len;
  if (!fill_address(socket, addr, len)) return std::unexpected(make_error(std::errc::filename_too_long));

  // Non-blocking so a full backlog gives EAGAIN (busy) instead of hanging;
  // a Unix stream connect never returns EINPROGRESS.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_errno());
  FdGuard guard(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return std::unexpected(last_errno());
  int flags = ::fcntl(fd, F_GETFL);
  // Puts the descriptor back to blocking for the caller and keeps its other flags.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_errno());
  return guard.release();
}

bool accept_error_is_temporary(int error) {
  switch (error) {
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
      // These point at the descriptor or the call itself, so trying again would fail the same way.
      // Errors not listed count as temporary.
      return false;
    default:
      return true;
  }
}

std::expected<std::uint64_t, std::error_code> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_errno());
  if (limit.rlim_cur != limit.rlim_max) {
    // Going up to the hard limit needs no privilege: soft 1024 under hard 4096 becomes 4096.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(last_errno());
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::expected<PeerCred, std::error_code> peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these values, so the peer cannot choose them.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(last_errno());
  // A socket that never had a peer reports pid 0 and the overflow uid.
  if (cred.pid == 0) return std::unexpected(make_error(std::errc::not_connected));
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

bool peer_allowed(int fd) {
  auto cred = peer_cred(fd);
  // When the credentials cannot be read, the peer is refused.
  return cred && (cred->uid == ::getuid() || cred->uid == 0);
}

}  // namespace orvane::platform
