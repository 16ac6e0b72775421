#pragma once
// The per-user engine endpoint on Linux: a Unix stream socket in a private
// runtime directory, guarded by a lock file so only one engine runs per name.
// Plain POSIX descriptors; the caller hands them to its event loop.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::platform {

// The prefix every pipe name carries; it is kept in names for logs and rules.
inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

// A Unix socket address holds at most this many bytes of path (plus a NUL).
inline constexpr std::size_t kMaxSocketPath = 107;

// USERNAME when set and valid UTF-8 (even empty, as the pipe name rules
// have it), else a non-empty valid USER, else the passwd entry of our uid,
// else empty.
std::string user_name();

// The file name a pipe name maps to: the text after kPipePrefix (the whole
// text without it), made into one safe file name. '/', '%' and NUL become
// %2F, %25, %00; a leading '.' and the '.' of a trailing ".lock" become %2E
// (no ".", "..", hidden files, nor a clash with another name's lock file);
// an empty leaf is "%", which no other name yields.
std::string pipe_leaf(std::string_view pipe_name);

// $XDG_RUNTIME_DIR/orvane when that variable is absolute and names a directory
// we own, else /tmp/orvane-<uid>. Created 0700 when missing; an existing one
// must be a real directory (not a symlink) owned by us, and is tightened to
// 0700.
std::expected<std::filesystem::path, std::error_code> runtime_dir();

// runtime_dir() / pipe_leaf(pipe_name); ENAMETOOLONG when the path would not
// fit a Unix socket address.
std::expected<std::filesystem::path, std::error_code> socket_path(std::string_view pipe_name);

// The single-instance lock: an exclusive flock on "<socket>.lock", held until
// destroyed (normally for the life of the process).
class InstanceLock {
 public:
  // permission_denied when another process (or another open of the same file)
  // holds the lock: another engine of this user already runs.
  static std::expected<InstanceLock, std::error_code> acquire(const std::filesystem::path& socket);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "<socket>.lock".
std::filesystem::path lock_path(const std::filesystem::path& socket);

// Binds and listens on `socket` (backlog 128); call it while holding the
// InstanceLock. A socket file left by a dead engine is removed first; any
// other kind of file there gives EEXIST. The socket file is mode 0600.
// Returns the listening descriptor (close-on-exec, blocking).
std::expected<int, std::error_code> listen_unix(const std::filesystem::path& socket);

// Connects to `socket`; returns a blocking, close-on-exec descriptor.
// ENOENT / ECONNREFUSED: no engine listens. EAGAIN: the engine's backlog is
// full (busy); try again later.
std::expected<int, std::error_code> connect_unix(const std::filesystem::path& socket);

// Whether accept(2) failing with `error` (an errno value) is about the moment: out of descriptors
// or memory, a client that left, an interrupted call. Only a broken listening socket is not.
bool accept_error_is_temporary(int error);

// Raises this process's soft limit on open descriptors to its hard limit, so a busy engine runs
// out later. The soft limit in force afterwards.
std::expected<std::uint64_t, std::error_code> raise_descriptor_limit();

struct PeerCred {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};

// The credentials of the process at the other end of a connected Unix socket
// (as they were when it connected). ENOTCONN when it never had a peer.
std::expected<PeerCred, std::error_code> peer_cred(int fd);

// Only our own uid and root may talk to us.
bool peer_allowed(int fd);

}  // namespace orvane::platform
