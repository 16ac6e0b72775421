/*
 * Checks, with real files, sockets and processes, that a local socket and its lock stay with the
 * user who made them. Each test gets a fresh temp folder through XDG_RUNTIME_DIR; socket_path
 * makes the private directory below it and returns the path that listen_unix, connect_unix and
 * InstanceLock::acquire then work on. The raw descriptors that come back are mostly handed to Fd,
 * which closes them. Umask and environment are shared by the whole process, so changes to them are
 * scoped. Cases that need another process or user fork a child, and those that need root are
 * skipped without it.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::platform;

// Serves as both user and group id. The kernel takes bare numbers in chown and setresuid, so no
// such account has to exist.
constexpr uid_t kStranger = 12345;

// Two error codes are equal only if value and category both match, so a result carrying the same
// errno in another category would fail these comparisons.
std::error_code err(int e) { return {e, std::generic_category()}; }

// The error of a result, or no error when it holds a value.
template <class T>
std::error_code error_of(const std::expected<T, std::error_code>& r) {
  return r ? std::error_code() : r.error();
}

using orvane::test::ScopedEnv;

using orvane::test::ScopedUmask;

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so two
// objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1 and closes nothing when destroyed; a growing vector of Fd relies on
  // this.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // After the swap the old descriptor belongs to the source and is closed when that is destroyed,
  // not here.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    // 0 is a valid descriptor, so the test is for negative numbers, which also covers the -1 of a
    // failed accept or open.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Uses lstat, so a link is not followed. The mask 07777 keeps the set-id and sticky bits as well,
// so a stray one would break a comparison with 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A socket file with nobody listening, as a crashed engine leaves it.
void make_dead_socket(const fs::path& p) {
  // The bind below creates the file, and closing the descriptor on return does not remove it. As
  // listen is never called, a connect to it is refused.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and its last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
}

// Root is needed both to give files away and to switch user. Even root may be refused in a
// restricted container, so callers check the calls themselves too.
bool can_chown() {
  return ::geteuid() == 0;
}

// Runs `body` in a child and returns its exit status (0 = all fine).
template <class F>
int in_child(F body) {
  // The child leaves through _exit, so it runs neither the fixture's clean-up nor the test
  // runner's exit handlers, which belong to the parent.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status; 255 keeps it apart from the small codes the
  // bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// A private temp folder set as XDG_RUNTIME_DIR.
class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it can change, and it
    // makes the folder with mode 0700.
    std::string tmpl = "/tmp/orvane-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    xdg_.emplace("XDG_RUNTIME_DIR", tmp_.string());
  }
  // The override is dropped before the folder it names is deleted. The error_code form of
  // remove_all reports a failed delete through ec instead of throwing.
  void TearDown() override {
    xdg_.reset();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  // Only names the directory that runtime_dir is expected to return; nothing is created here.
  fs::path dir() const { return tmp_ / "orvane"; }

  fs::path tmp_;
  std::optional<ScopedEnv> xdg_;
};

TEST_F(LocalSocketTest, RuntimeDirIsCreatedPrivateWhateverTheUmask) {
  // 0277 and 0777 also take bits from the owner: a plain mkdir with 0700 would give 0500 and 0000.
  // The mode therefore cannot be left to mkdir alone.
  for (mode_t mask : {0000, 0022, 0077, 0277, 0777}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir());
    {
      ScopedUmask um(mask);
      auto d = runtime_dir();
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(*d, dir());
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir())));
    EXPECT_EQ(mode_of(dir()), 0700);
  }
}

TEST_F(LocalSocketTest, ExistingRuntimeDirIsTightened) {
  // The first three modes are too open, while 0500 lacks the owner's write bit, so the mode must
  // be set to exactly 0700 and not merely have bits removed.
  for (mode_t mode : {0777, 0755, 0710, 0500}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dir());
    ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
    // mkdir filters its mode through the umask; chmod does not, so the starting mode is exact.
    ASSERT_EQ(::chmod(dir().c_str(), mode), 0);
    auto d = runtime_dir();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(mode_of(dir()), 0700);
  }
}

// Each case puts something other than a real directory at the expected path. Links must give ELOOP
// whether or not their target exists, and a file ENOTDIR.
TEST_F(LocalSocketTest, RuntimeDirRefusesWhatIsNotOurRealDirectory) {
  struct Case {
    const char* label;
    void (*make)(const fs::path& dir, const fs::path& elsewhere);
    int error;
  };
  const std::vector<Case> cases = {
      {"symlink to a directory",
       [](const fs::path& d, const fs::path& e) {
         fs::create_directory(e);
         fs::permissions(e, fs::perms(0755));
         fs::create_directory_symlink(e, d);
       },
       ELOOP},
      {"dangling symlink",
       [](const fs::path& d, const fs::path& e) { fs::create_directory_symlink(e, d); }, ELOOP},
      {"regular file", [](const fs::path& d, const fs::path&) { std::ofstream(d) << "x"; }, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir());
    fs::path elsewhere = tmp_ / "elsewhere";
    fs::remove_all(elsewhere);
    c.make(dir(), elsewhere);
    auto d = runtime_dir();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), err(c.error));
    // Only the first case creates this folder, with mode 0755. Tightening it through the link
    // would show up here as 0700.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(mode_of(elsewhere), 0755) << "followed the link";
    }
  }
}

// The mode is already 0700, so ownership alone must cause the refusal.
TEST_F(LocalSocketTest, RuntimeDirOwnedBySomeoneElseIsRefused) {
  if (!can_chown()) GTEST_SKIP() << "needs root to give a folder away";
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  if (::chown(dir().c_str(), kStranger, kStranger) != 0) GTEST_SKIP() << "cannot give a folder away here";
  auto d = runtime_dir();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), std::make_error_code(std::errc::permission_denied));
}

TEST_F(LocalSocketTest, UnusableXdgRuntimeDirFallsBackToTmp) {
  const fs::path fallback = "/tmp/orvane-" + std::to_string(::getuid());
  const fs::path foreign = tmp_ / "foreign";
  fs::create_directory(foreign);
  std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative", "run/user"},
      {"missing", (tmp_ / "missing").string()},
      {"a file", (tmp_ / "file").string()},
  };
  std::ofstream(tmp_ / "file") << "x";
  // The case is added only once the folder has really changed hands; otherwise it would be an
  // ordinary usable folder and no fallback would be due.
  if (can_chown() && ::chown(foreign.c_str(), kStranger, kStranger) == 0) {
    cases.emplace_back("owned by someone else", foreign.string());
  }
  for (const auto& [label, value] : cases) {
    SCOPED_TRACE(label);
    // Hides the fixture's value for one turn of the loop, so the cases do not affect each other.
    ScopedEnv xdg("XDG_RUNTIME_DIR", value);
    auto d = runtime_dir();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, fallback);
    EXPECT_EQ(mode_of(fallback), 0700);
  }
  // The fallback must be chosen before anything is created in the rejected folder.
  EXPECT_FALSE(fs::exists(foreign / "orvane"));
}

TEST_F(LocalSocketTest, SocketPathIsTheLeafInTheRuntimeDir) {
  auto p = socket_path(R"(\\.\pipe\orvane-a/b)");
  ASSERT_TRUE(p) << p.error().message();
  // The pipe prefix is dropped and the slash becomes %2F, so the name stays one leaf and cannot
  // reach into a subfolder.
  EXPECT_EQ(*p, dir() / "orvane-a%2Fb");
  EXPECT_TRUE(fs::is_directory(dir()));
}

TEST_F(LocalSocketTest, SocketPathFailsRatherThanTruncates) {
  // The leaf that makes the path exactly as long as a socket address allows.
  const std::size_t room = kMaxSocketPath - dir().native().size() - 1;
  // The directory, one separator and room letters add up to exactly kMaxSocketPath. Listening and
  // connecting below show that the system accepts that length too.
  auto fits = socket_path(std::string(kPipePrefix) + std::string(room, 'a'));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->native().size(), kMaxSocketPath);
  auto fd = listen_unix(*fits);
  ASSERT_TRUE(fd) << fd.error().message();
  Fd server(*fd);
  auto client = connect_unix(*fits);
  ASSERT_TRUE(client) << client.error().message();
  Fd c(*client);

  auto too_long = socket_path(std::string(kPipePrefix) + std::string(room + 1, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), err(ENAMETOOLONG));
  // Escaping can push a short name over the limit too.
  auto escaped = socket_path(std::string(kPipePrefix) + std::string(room / 3 + 1, '/'));
  // Each slash grows to the three bytes of %2F. With a room of 60, 60 / 3 + 1 = 21 slashes take 63
  // bytes, too many although 21 letters would fit.
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), err(ENAMETOOLONG));

  // Built by hand to bypass socket_path, so listen_unix and connect_unix have to check the length
  // themselves.
  const fs::path direct = dir() / std::string(room + 1, 'a');
  EXPECT_EQ(error_of(listen_unix(direct)), err(ENAMETOOLONG));
  EXPECT_EQ(error_of(connect_unix(direct)), err(ENAMETOOLONG));
  EXPECT_FALSE(fs::exists(fs::symlink_status(direct)));
}

TEST_F(LocalSocketTest, SecondLockInTheSameProcessIsDenied) {
  auto sock = socket_path("lock-test");
  ASSERT_TRUE(sock);
  std::optional<InstanceLock> first;
  {
    ScopedUmask um(0);
    auto lock = InstanceLock::acquire(*sock);
    ASSERT_TRUE(lock) << lock.error().message();
    // Moved out of the block so that the lock outlives the temporary umask.
    first.emplace(std::move(*lock));
  }
  EXPECT_EQ(mode_of(lock_path(*sock)), 0600);
  // Classic fcntl record locks never conflict within one process, so they alone would not give
  // this refusal.
  auto second = InstanceLock::acquire(*sock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::make_error_code(std::errc::permission_denied));

  // Moving keeps the lock held; only the last owner releases it.
  InstanceLock moved = std::move(*first);
  // Destroys the moved-from lock, which must release nothing; the next acquire still fails.
  first.reset();
  EXPECT_FALSE(InstanceLock::acquire(*sock));
  {
    InstanceLock gone = std::move(moved);
  }
  EXPECT_TRUE(InstanceLock::acquire(*sock));
}

// The pipes set the order: the child reports that it holds the lock, the parent tries and fails,
// then tells the child to exit.
TEST_F(LocalSocketTest, LockHeldByAnotherProcessUntilItDies) {
  auto sock = socket_path("lock-test");
  ASSERT_TRUE(sock);
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = InstanceLock::acquire(*sock);
    char ok = lock ? '1' : '0';
    (void)!::write(to_parent[1], &ok, 1);
    // Blocks until the parent has made its attempt, so the lock is surely still held at that
    // moment.
    char go;
    (void)!::read(to_child[0], &go, 1);
    ::_exit(0);  // dies holding the lock, as a crash would
  }
  Fd p0(to_parent[0]), p1(to_parent[1]), c0(to_child[0]), c1(to_child[1]);
  char ok = 0;
  // Waits for the child's report; without it the parent might take the lock first.
  ASSERT_EQ(::read(to_parent[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  auto mine = InstanceLock::acquire(*sock);
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error(), std::make_error_code(std::errc::permission_denied));

  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int status = 0;
  // The child must be gone before the next attempt, or that attempt could run while the lock is
  // still held.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(InstanceLock::acquire(*sock));
}

TEST_F(LocalSocketTest, LockErrorsOtherThanContentionPassThrough) {
  ASSERT_TRUE(runtime_dir());
  // The runtime directory exists by now, so ENOENT comes from the absent folder below it and must
  // not be reported as a held lock.
  const auto no_dir = InstanceLock::acquire(dir() / "missing" / "s");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), err(ENOENT));

  // The lock file for s is s.lock, so this link sits where acquire opens its file, and ELOOP shows
  // it was not followed.
  fs::create_directory_symlink(tmp_, dir() / "s.lock");
  const auto link = InstanceLock::acquire(dir() / "s");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), err(ELOOP));
}

TEST_F(LocalSocketTest, DeadEnginesSocketIsReplaced) {
  auto sock = socket_path("stale");
  ASSERT_TRUE(sock);
  make_dead_socket(*sock);
  // Refused, not ENOENT: the file is there but nobody listens, which is the state listen_unix has
  // to recognise and replace.
  EXPECT_EQ(error_of(connect_unix(*sock)), err(ECONNREFUSED));

  auto fd = listen_unix(*sock);
  ASSERT_TRUE(fd) << fd.error().message();
  Fd server(*fd);
  auto client = connect_unix(*sock);
  ASSERT_TRUE(client) << client.error().message();
  Fd c(*client);
  Fd accepted(::accept(server.get(), nullptr, nullptr));
  EXPECT_GE(accepted.get(), 0);
}

TEST_F(LocalSocketTest, AnythingButASocketAtThePathIsLeftAlone) {
  struct Case {
    const char* label;
    void (*make)(const fs::path& p, const fs::path& dir);
  };
  const std::vector<Case> cases = {
      {"regular file", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "keep"; }},
      {"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
      {"symlink to a dead socket",
       [](const fs::path& p, const fs::path& d) {
         make_dead_socket(d / "real");
         fs::create_symlink(d / "real", p);
       }},
      {"dangling symlink", [](const fs::path& p, const fs::path& d) { fs::create_symlink(d / "nowhere", p); }},
  };
  auto sock = socket_path("occupied");
  ASSERT_TRUE(sock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all deletes a link and not its target, so the real socket from the link case needs
    // its own removal.
    fs::remove_all(*sock);
    fs::remove_all(dir() / "real");
    c.make(*sock, dir());
    // Taken without following links, so replacing a link by a socket would count as a change.
    const auto before = fs::symlink_status(*sock).type();
    auto fd = listen_unix(*sock);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error(), err(EEXIST));
    EXPECT_EQ(fs::symlink_status(*sock).type(), before);
  }
  fs::remove_all(*sock);
  // The type check above would miss a file that was emptied, so this one is read back.
  std::ofstream(*sock) << "keep";
  ASSERT_FALSE(listen_unix(*sock));
  std::ifstream in(*sock);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(LocalSocketTest, SocketFileIsPrivateAndTheUmaskIsRestored) {
  auto sock = socket_path("mode");
  ASSERT_TRUE(sock);
  ScopedUmask um(0);
  auto fd = listen_unix(*sock);
  ASSERT_TRUE(fd) << fd.error().message();
  Fd server(*fd);
  EXPECT_EQ(mode_of(*sock), 0600);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(*sock)));
  // The umask can only be read by setting it. Getting 0 back means listen_unix undid any change it
  // made to reach 0600.
  mode_t now = ::umask(0);
  EXPECT_EQ(now, 0);
}

TEST_F(LocalSocketTest, DescriptorsAreCloseOnExecAndTheClientBlocks) {
  auto sock = socket_path("flags");
  ASSERT_TRUE(sock);
  auto fd = listen_unix(*sock);
  ASSERT_TRUE(fd);
  Fd server(*fd);
  auto client = connect_unix(*sock);
  ASSERT_TRUE(client);
  Fd c(*client);
  // Close-on-exec keeps programs started later from inheriting the sockets, and both ends must
  // come back in blocking mode.
  for (int f : {server.get(), c.get()}) {
    EXPECT_TRUE(::fcntl(f, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(f, F_GETFL) & O_NONBLOCK);
  }
  auto lock = InstanceLock::acquire(*sock);
  ASSERT_TRUE(lock);
}

TEST_F(LocalSocketTest, NoEngineIsNoEntry) {
  auto sock = socket_path("nobody");
  ASSERT_TRUE(sock);
  // socket_path has made the directory, so ENOENT is about the socket file itself. This differs
  // from the ECONNREFUSED of a dead engine's leftover.
  EXPECT_EQ(error_of(connect_unix(*sock)), err(ENOENT));
}

TEST_F(LocalSocketTest, FullBacklogIsBusyNotAHang) {
  auto sock = socket_path("busy");
  ASSERT_TRUE(sock);
  auto fd = listen_unix(*sock);
  ASSERT_TRUE(fd);
  Fd server(*fd);
  std::vector<Fd> clients;
  std::error_code last;
  // Nobody accepts, so the queue must fill. The 1000 only bounds the loop: if connect never
  // failed, last would stay empty and the check for EAGAIN would fail.
  for (int i = 0; i < 1000; ++i) {
    auto c = connect_unix(*sock);
    if (!c) {
      last = c.error();
      break;
    }
    clients.emplace_back(*c);
  }
  EXPECT_EQ(last, err(EAGAIN));
  EXPECT_GE(clients.size(), 128u);

  // Once the engine takes one, a client gets in again.
  Fd accepted(::accept(server.get(), nullptr, nullptr));
  ASSERT_GE(accepted.get(), 0);
  EXPECT_TRUE(connect_unix(*sock));
}

TEST_F(LocalSocketTest, PeerCredNamesBothEnds) {
  auto sock = socket_path("peer");
  ASSERT_TRUE(sock);
  auto fd = listen_unix(*sock);
  ASSERT_TRUE(fd);
  Fd server(*fd);
  auto client = connect_unix(*sock);
  ASSERT_TRUE(client);
  Fd c(*client);
  Fd accepted(::accept(server.get(), nullptr, nullptr));
  ASSERT_GE(accepted.get(), 0);
  // This process holds both ends, so the credentials seen from either side must be its own.
  for (int f : {accepted.get(), c.get()}) {
    auto cred = peer_cred(f);
    ASSERT_TRUE(cred) << cred.error().message();
    EXPECT_EQ(cred->pid, ::getpid());
    EXPECT_EQ(cred->uid, ::getuid());
    EXPECT_EQ(cred->gid, ::getgid());
    EXPECT_TRUE(peer_allowed(f));
  }
}

TEST_F(LocalSocketTest, PeerCredOfWhatHasNoPeer) {
  Fd lone(::socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_EQ(error_of(peer_cred(lone.get())), err(ENOTCONN));
  // When the credentials cannot be read, the answer is no.
  EXPECT_FALSE(peer_allowed(lone.get()));

  std::ofstream(tmp_ / "file") << "x";
  Fd file(::open((tmp_ / "file").c_str(), O_RDONLY));
  EXPECT_EQ(error_of(peer_cred(file.get())), err(ENOTSOCK));
  EXPECT_FALSE(peer_allowed(file.get()));
}

TEST_F(LocalSocketTest, PeerOfAnotherUserIsNotAllowed) {
  if (!can_chown()) GTEST_SKIP() << "needs root to act as another user";
  // A socket anyone may reach, so only the peer check stands in the way.
  const fs::path open_dir = tmp_ / "open";
  fs::create_directory(open_dir);
  fs::permissions(tmp_, fs::perms(0755));
  fs::permissions(open_dir, fs::perms(0777));
  const fs::path sock = open_dir / "s";
  auto fd = listen_unix(sock);
  ASSERT_TRUE(fd) << fd.error().message();
  Fd server(*fd);
  // listen_unix leaves the socket at 0600, which would already stop the other user at connect.
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);

  int rc = in_child([&] {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. Status 2 means the switch failed and 3 that the connect did.
    if (::setresgid(kStranger, kStranger, kStranger) != 0 || ::setresuid(kStranger, kStranger, kStranger) != 0) {
      return 2;
    }
    auto c = connect_unix(sock);
    return c ? 0 : 3;
  });
  if (rc == 2) GTEST_SKIP() << "cannot switch user here";
  ASSERT_EQ(rc, 0);
  // The child has already exited, but its connection still waits in the queue with the credentials
  // it had when connecting.
  Fd accepted(::accept(server.get(), nullptr, nullptr));
  ASSERT_GE(accepted.get(), 0);
  auto cred = peer_cred(accepted.get());
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->uid, kStranger);
  EXPECT_FALSE(peer_allowed(accepted.get()));
}

TEST_F(LocalSocketTest, AnotherUserCannotReachOurSocket) {
  if (!can_chown()) GTEST_SKIP() << "needs root to act as another user";
  // Open the temp folder so only the runtime dir and socket modes protect it.
  fs::permissions(tmp_, fs::perms(0755));
  auto sock = socket_path("private");
  ASSERT_TRUE(sock);
  auto fd = listen_unix(*sock);
  ASSERT_TRUE(fd);
  Fd server(*fd);
  int rc = in_child([&] {
    if (::setresgid(kStranger, kStranger, kStranger) != 0 || ::setresuid(kStranger, kStranger, kStranger) != 0) {
      return 2;
    }
    auto c = connect_unix(*sock);
    // Here 0 means the connect was denied as it should be; getting through, or failing for another
    // reason, gives 3.
    return !c && c.error() == std::make_error_code(std::errc::permission_denied) ? 0 : 3;
  });
  if (rc == 2) GTEST_SKIP() << "cannot switch user here";
  EXPECT_EQ(rc, 0);
}

}  // namespace
