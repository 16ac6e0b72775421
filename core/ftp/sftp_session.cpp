#include "core/ftp/sftp_session.hpp"

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "async/one_shot_event.hpp"
#include "async/spawn.hpp"
#include "core/ftp/known_hosts.hpp"

namespace orvane::core::sftp {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using proto::EngineError;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

namespace {

// What a call gets when the connection is gone before or while it runs.
constexpr int kGone = LIBSSH2_ERROR_SOCKET_DISCONNECT;

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Failures that leave the connection usable: an SFTP status answers one request only, and a
// refused login ends the attempt anyway.
bool breaks_connection(int rc) {
  return rc < 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL && rc != LIBSSH2_ERROR_AUTHENTICATION_FAILED &&
         rc != LIBSSH2_ERROR_PASSWORD_EXPIRED;
}

// One libssh2 call, repeated while it would block, and what to do with its final return code.
// (Steps are named before they are awaited: g++ 12 destroys a lambda temporary of a co_await
// expression twice.)
using Step = std::function<int()>;
using Outcome = std::function<void(int)>;
struct Call {
  Step step;
  Outcome done;
};

}  // namespace

// Everything of one connection, touched only on its strand (and by the destructor, once nothing
// else holds it).
class SshLink : public std::enable_shared_from_this<SshLink> {
 public:
  SshLink(Strand strand, SftpLimits limits, CancellationToken lost)
      : strand(strand), socket(strand), resolver(strand), limits(limits), lost(std::move(lost)) {}

  SshLink(const SshLink&) = delete;
  SshLink& operator=(const SshLink&) = delete;

  ~SshLink() {
    // Nothing reaches the network any more (see the I/O callbacks): the library only frees.
    dead = true;
    if (sftp != nullptr) {
      for (int i = 0; i < 8 && libssh2_sftp_shutdown(sftp) == LIBSSH2_ERROR_EAGAIN; ++i) {
      }
    }
    if (session != nullptr) {
      for (int i = 0; i < 8 && libssh2_session_free(session) == LIBSSH2_ERROR_EAGAIN; ++i) {
      }
    }
    // The library does not free file handles whose close could not be sent, nor the SFTP handles
    // of a session torn down with them open; whatever it still holds goes here.
    for (void* block : blocks) std::free(block);
  }

  // Starts the library's session on the connected socket; false when it cannot be made.
  bool start_session() {
    session = libssh2_session_init_ex(&arena_alloc, &arena_free, &arena_realloc, this);
    if (session == nullptr) return false;
    libssh2_session_callback_set(session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&link_recv));
    libssh2_session_callback_set(session, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&link_send));
    libssh2_session_set_blocking(session, 0);
    return true;
  }

  // Queues a call; calls run in the order queued, each to its end.
  void submit(Call call) {
    queue.push_back(std::move(call));
    if (driving) return;
    driving = true;
    spawn_detached(strand, drive(shared_from_this()), "SFTP driver");
  }

  // The connection broke: the transfer above is told, and no call goes out any more.
  void fail() {
    if (dead) return;
    broken = true;
    broken_flag.store(true);
    stop_io();
    lost.cancel();
  }

  // Whether other calls wait for the one running now.
  bool others_queued() const { return !queue.empty(); }

  // Ends the connection without calling it broken.
  void shut_down() {
    if (dead) return;
    stop_io();
  }

  Strand strand;
  tcp::socket socket;
  tcp::resolver resolver;
  std::shared_ptr<detail::OneShotEvent> wakeup;  // ends the wait in progress
  const SftpLimits limits;
  CancellationToken lost;
  std::optional<Clock::time_point> connect_deadline;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_SFTP* sftp = nullptr;
  bool dead = false;
  bool broken = false;
  std::atomic<bool> broken_flag{false};  // `broken`, for readers off the strand

 private:
  void stop_io() {
    dead = true;
    error_code ignored;
    if (wakeup) wakeup->notify();
    resolver.cancel();
    socket.cancel(ignored);
  }

  static asio::awaitable<void> drive(std::shared_ptr<SshLink> link) {
    while (!link->queue.empty()) {
      Call call = std::move(link->queue.front());
      link->queue.pop_front();
      int rc = kGone;
      while (!link->dead) {
        rc = call.step();
        if (rc != LIBSSH2_ERROR_EAGAIN) break;
        if (!co_await link->wait_ready()) {
          rc = link->dead ? kGone : LIBSSH2_ERROR_TIMEOUT;
          break;
        }
      }
      if (breaks_connection(rc)) link->fail();
      call.done(rc);
    }
    link->driving = false;
  }

  // Waits until the socket can move in the direction the blocked call needs; false when the
  // inactivity limit (or the connect limit) passed first, or the connection was ended.
  asio::awaitable<bool> wait_ready() {
    struct Wait {
      bool active = true;
      bool ready = false;
    };
    auto wait = std::make_shared<Wait>();
    Clock::time_point deadline = deadline_after(clock(), limits.inactivity);
    if (connect_deadline && *connect_deadline < deadline) deadline = *connect_deadline;
    wakeup = clock().wakeup_at(strand, deadline);
    const auto on_ready = [wait, wakeup = wakeup](const error_code& ec) {
      if (!wait->active || ec == asio::error::operation_aborted) return;
      wait->ready = true;
      wakeup->notify();
    };
    int directions = libssh2_session_block_directions(session);
    if (directions == 0) directions = LIBSSH2_SESSION_BLOCK_INBOUND;
    if ((directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0) socket.async_wait(tcp::socket::wait_read, on_ready);
    if ((directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) socket.async_wait(tcp::socket::wait_write, on_ready);
    // Held here: the next wait replaces `wakeup`.
    const auto woken = wakeup;
    co_await woken->wait();
    wait->active = false;
    error_code ignored;
    socket.cancel(ignored);
    co_return wait->ready && !dead;
  }

  static SshLink* of(void** abstract) { return static_cast<SshLink*>(*abstract); }

 public:
  Timers& clock() const { return timers_or_steady(limits.timers); }

 private:

  // Once the connection is ended the library may still try to say goodbye while it frees: its
  // bytes go nowhere and nothing more arrives.
  static LIBSSH2_RECV_FUNC(link_recv) {
    if (of(abstract)->dead) return -ECONNRESET;
    const ssize_t n = ::recv(socket, buffer, length, flags | MSG_DONTWAIT);
    return n < 0 ? -errno : n;
  }
  static LIBSSH2_SEND_FUNC(link_send) {
    if (of(abstract)->dead) return static_cast<ssize_t>(length);
    const ssize_t n = ::send(socket, buffer, length, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    return n < 0 ? -errno : n;
  }

  // The library's memory of this session, kept in a list so the destructor can free what it
  // forgets.
  static LIBSSH2_ALLOC_FUNC(arena_alloc) {
    void* block = std::malloc(count);
    if (block != nullptr) of(abstract)->blocks.insert(block);
    return block;
  }
  static LIBSSH2_FREE_FUNC(arena_free) {
    if (ptr == nullptr) return;
    of(abstract)->blocks.erase(ptr);
    std::free(ptr);
  }
  static LIBSSH2_REALLOC_FUNC(arena_realloc) {
    auto& blocks = of(abstract)->blocks;
    void* moved = std::realloc(ptr, count);
    if (moved == nullptr) return nullptr;
    if (ptr != nullptr) blocks.erase(ptr);
    blocks.insert(moved);
    return moved;
  }

  std::deque<Call> queue;
  bool driving = false;
  std::unordered_set<void*> blocks;
};

namespace {

using LinkPtr = std::shared_ptr<SshLink>;

// Runs `step` as the link's next call and waits for its result. When `token` fires first the wait
// ends with none and the call goes on alone; `if_left` then gets its result.
asio::awaitable<std::optional<int>> call(LinkPtr link, Step step, CancellationToken token, Outcome if_left) {
  if (token.is_cancelled()) co_return std::nullopt;
  struct Pending {
    std::optional<int> rc;
    bool left = false;
  };
  auto pending = std::make_shared<Pending>();
  auto event = std::make_shared<detail::OneShotEvent>(link->strand);
  link->submit({std::move(step), [pending, event, if_left = std::move(if_left)](int rc) {
                  pending->rc = rc;
                  if (!pending->left) {
                    event->notify();
                  } else if (if_left) {
                    if_left(rc);
                  }
                }});
  {
    const auto registration = token.on_cancel([event] { event->notify(); });
    co_await event->wait();
  }
  if (!pending->rc) pending->left = true;
  co_return pending->rc;
}

// The last error of a failed call that returns a pointer: would-block, or the session's error.
int pointer_call_error(LIBSSH2_SESSION* session) {
  const int e = libssh2_session_last_errno(session);
  return e < 0 ? e : LIBSSH2_ERROR_SOCKET_NONE;
}

void close_handle(const LinkPtr& link, LIBSSH2_SFTP_HANDLE* handle) {
  if (link->dead) return;  // the destructor frees it with the session
  link->submit({[handle] { return libssh2_sftp_close_handle(handle); }, [](int) {}});
}

// Each library read asks for this many bytes. The library keeps about four times the length it is
// asked for in flight on the handle and tops that up only inside a read, so a steady length keeps
// the read-ahead steady instead of letting it shrink as a buffer fills.
constexpr std::size_t kAskBytes = kReadChunkBytes / 2;

// A file handle read from its position up to the end of its range.
class SftpFileStream final : public transfer::ByteStream {
 public:
  SftpFileStream(LinkPtr link, LIBSSH2_SFTP_HANDLE* handle, std::uint64_t left)
      : link_(std::move(link)), handle_(handle), left_(std::make_shared<std::uint64_t>(left)) {}
  SftpFileStream(const SftpFileStream&) = delete;
  SftpFileStream& operator=(const SftpFileStream&) = delete;
  ~SftpFileStream() override {
    asio::post(link_->strand, [link = link_, handle = handle_] { close_handle(link, handle); });
  }

  asio::awaitable<proto::Result<std::string_view>> next(const CancellationToken& token) override {
    if (*left_ == 0) co_return std::string_view();
    co_return co_await asio::co_spawn(link_->strand, read(link_, handle_, buffer_, left_, token), asio::use_awaitable);
  }

 private:
  static asio::awaitable<proto::Result<std::string_view>> read(LinkPtr link, LIBSSH2_SFTP_HANDLE* handle,
                                                               std::shared_ptr<std::vector<char>> buffer,
                                                               std::shared_ptr<std::uint64_t> left,
                                                               CancellationToken token) {
    // The buffer is the call's as well: a read left by its caller still writes into it.
    // Fills the buffer (or reaches the end) before the call counts as done, for fewer, larger
    // hand-overs, unless other handles wait for the connection: then the call ends with the
    // first bytes it got, so no handle's read-ahead runs dry while another one fills. The library
    // is between reads after every read that gave bytes, the only point where another handle may
    // go next. Bytes of an interrupted read stay in `filled` while the same read goes on.
    auto filled = std::make_shared<std::size_t>(0);
    SshLink* const raw = link.get();
    Step step = [raw, handle, buffer, filled, left] {
      while (*left > 0 && buffer->size() - *filled >= kAskBytes) {
        const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(kAskBytes, *left));
        const auto rc = libssh2_sftp_read(handle, buffer->data() + *filled, ask);
        if (rc == 0) break;
        if (rc < 0) return static_cast<int>(rc);
        *filled += static_cast<std::size_t>(rc);
        *left -= std::min<std::uint64_t>(static_cast<std::uint64_t>(rc), *left);
        if (raw->others_queued()) break;
      }
      return static_cast<int>(*filled);
    };
    const Outcome nothing;
    auto rc = co_await call(link, std::move(step), token, nothing);
    if (!rc || *rc < 0) co_return std::unexpected(EngineError::truncated());
    co_return std::string_view(buffer->data(), static_cast<std::size_t>(*rc));
  }

  LinkPtr link_;
  LIBSSH2_SFTP_HANDLE* handle_;
  // Bytes to the end of the range: the library is never asked for bytes past it.
  std::shared_ptr<std::uint64_t> left_;
  std::shared_ptr<std::vector<char>> buffer_ = std::make_shared<std::vector<char>>(kReadChunkBytes);
};

// The connect limit over name lookup and TCP connection: at the deadline, unless `settled` by then,
// both are ended.
struct ConnectLimit {
  bool settled = false;
  std::shared_ptr<detail::OneShotEvent> wakeup;
};

asio::awaitable<void> end_connect_at_limit(std::weak_ptr<SshLink> weak, std::shared_ptr<ConnectLimit> limit) {
  co_await limit->wakeup->wait();
  if (limit->settled) co_return;
  auto l = weak.lock();
  if (!l) co_return;
  l->resolver.cancel();
  error_code ignored;
  l->socket.close(ignored);
}

// Name lookup and TCP connection, ended by the connect limit or by `shut_down`.
asio::awaitable<bool> open_socket(LinkPtr link, std::string host, std::uint16_t port) {
  auto limit = std::make_shared<ConnectLimit>();
  limit->wakeup = link->clock().wakeup_at(link->strand, *link->connect_deadline);
  link->wakeup = limit->wakeup;
  spawn_detached(link->strand, end_connect_at_limit(link, limit), "sftp connect limit");
  // Whichever way this ends, the limit has nothing more to end.
  struct Settle {
    ConnectLimit& limit;
    ~Settle() {
      limit.settled = true;
      limit.wakeup->notify();
    }
  } settle{*limit};
  error_code ec;
  auto endpoints = co_await link->resolver.async_resolve(host, std::to_string(port),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec || link->dead || link->clock().now() >= *link->connect_deadline) co_return false;
  co_await asio::async_connect(link->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || link->dead || !link->socket.is_open()) co_return false;
  // SFTP read requests are small packets sent while earlier ones are unacknowledged: without this
  // each waits for the server's delayed acknowledgement.
  link->socket.set_option(tcp::no_delay(true), ec);
  if (!ec) link->socket.non_blocking(true, ec);
  co_return !ec;
}

// Connection, handshake, host key, login and SFTP start, in that order.
asio::awaitable<proto::Result<void>> set_up(LinkPtr link, ftp::FtpTarget target, std::filesystem::path data_dir) {
  const auto truncated = [] { return std::unexpected(EngineError::truncated()); };
  // These steps end with the connection, which a stop ends.
  const CancellationToken never;
  const Outcome nothing;
  link->connect_deadline = deadline_after(link->clock(), link->limits.connect);
  if (!co_await open_socket(link, bare_host(target.host), target.port)) co_return truncated();
  if (!link->start_session()) co_return truncated();

  LIBSSH2_SESSION* session = link->session;
  const int fd = link->socket.native_handle();
  Step handshake = [session, fd] { return libssh2_session_handshake(session, fd); };
  const auto shook = co_await call(link, std::move(handshake), never, nothing);
  if (*shook != 0) co_return truncated();
  link->connect_deadline.reset();

  std::size_t key_length = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
  if (key == nullptr || key_type == LIBSSH2_HOSTKEY_TYPE_UNKNOWN) co_return truncated();
  std::atomic<bool> changed{false};
  const auto checked = check_sftp_host_key(data_dir, host_key_text(target.host, target.port),
                                           std::string_view(key, key_length), changed);
  if (checked == HostKeyCheck::Refused) {
    if (changed.load()) co_return std::unexpected(EngineError::remote(proto::RemoteFailure::HostKeyChanged));
    co_return truncated();
  }

  // The password method alone, with the user name and password as they are, even when empty.
  Step password = [session, user = target.user, password = target.password] {
    return libssh2_userauth_password_ex(session, user.data(), static_cast<unsigned>(user.size()), password.data(),
                                        static_cast<unsigned>(password.size()), nullptr);
  };
  const auto login = co_await call(link, std::move(password), never, nothing);
  // Not sent, or the server went quiet: worth another attempt. A refusal, or a connection that
  // ended while the answer was awaited, is not.
  if (*login == LIBSSH2_ERROR_SOCKET_SEND || *login == LIBSSH2_ERROR_TIMEOUT || (*login == kGone && !link->broken)) {
    co_return truncated();
  }
  if (*login != 0) co_return std::unexpected(EngineError::remote(proto::RemoteFailure::LoginFailed));

  LIBSSH2_SFTP* sftp = nullptr;
  Step init = [session, &sftp] {
    sftp = libssh2_sftp_init(session);
    return sftp != nullptr ? 0 : pointer_call_error(session);
  };
  const auto started = co_await call(link, std::move(init), never, nothing);
  if (*started != 0 || sftp == nullptr) co_return truncated();
  link->sftp = sftp;
  co_return proto::Result<void>{};
}

asio::awaitable<proto::Result<std::optional<std::uint64_t>>> query_size(LinkPtr link, std::string path,
                                                                        CancellationToken token) {
  struct Answer {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    std::optional<unsigned long> status;
  };
  auto answer = std::make_shared<Answer>();
  LIBSSH2_SFTP* sftp = link->sftp;
  Step step = [sftp, path, answer] {
    const int rc = libssh2_sftp_stat_ex(sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_SFTP_STAT,
                                        &answer->attributes);
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL) answer->status = libssh2_sftp_last_error(sftp);
    return rc;
  };
  const Outcome nothing;
  const auto rc = co_await call(link, std::move(step), token, nothing);
  if (!rc) co_return std::unexpected(EngineError::truncated());
  if (*rc != 0) co_return std::unexpected(from_sftp(answer->status));
  if ((answer->attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) == 0) co_return std::nullopt;
  co_return std::optional<std::uint64_t>(answer->attributes.filesize);
}

asio::awaitable<proto::Result<transfer::ByteStreamPtr>> open_file(LinkPtr link, std::string path,
                                                                  std::uint64_t offset, std::uint64_t length,
                                                                  CancellationToken token) {
  struct Answer {
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    std::optional<unsigned long> status;
  };
  auto answer = std::make_shared<Answer>();
  LIBSSH2_SFTP* sftp = link->sftp;
  LIBSSH2_SESSION* session = link->session;
  Step step = [sftp, session, path, offset, answer] {
    answer->handle = libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_FXF_READ, 0,
                                          LIBSSH2_SFTP_OPENFILE);
    if (answer->handle == nullptr) {
      const int e = pointer_call_error(session);
      if (e == LIBSSH2_ERROR_SFTP_PROTOCOL) answer->status = libssh2_sftp_last_error(sftp);
      return e;
    }
    libssh2_sftp_seek64(answer->handle, offset);
    return 0;
  };
  // Opened for a caller that has gone: closed again at once.
  Outcome if_left = [weak = std::weak_ptr<SshLink>(link), answer](int rc) {
    if (auto l = weak.lock(); l && rc == 0) close_handle(l, answer->handle);
  };
  const auto rc = co_await call(link, std::move(step), token, std::move(if_left));
  if (!rc) co_return std::unexpected(EngineError::truncated());
  if (*rc != 0) co_return std::unexpected(from_sftp(answer->status));
  co_return std::make_unique<SftpFileStream>(link, answer->handle, length);
}

}  // namespace

EngineError from_sftp(std::optional<unsigned long> status) {
  if (status == LIBSSH2_FX_PERMISSION_DENIED) return EngineError::remote(proto::RemoteFailure::LoginFailed);
  if (status == LIBSSH2_FX_NO_SUCH_FILE) return EngineError::not_found("the file is not on the server");
  return EngineError::truncated();
}

SftpSession::SftpSession(std::shared_ptr<SshLink> link) : link_(std::move(link)) {}

asio::awaitable<proto::Result<std::optional<std::uint64_t>>> SftpSession::stat(std::string path,
                                                                               CancellationToken token) const {
  co_return co_await asio::co_spawn(link_->strand, query_size(link_, std::move(path), std::move(token)),
                                    asio::use_awaitable);
}

asio::awaitable<proto::Result<transfer::ByteStreamPtr>> SftpSession::open_at(std::string path, std::uint64_t offset,
                                                                             std::uint64_t length,
                                                                             CancellationToken token) const {
  co_return co_await asio::co_spawn(link_->strand,
                                    open_file(link_, std::move(path), offset, length, std::move(token)),
                                    asio::use_awaitable);
}

bool SftpSession::lost() const { return link_->broken_flag.load(); }

void SftpSession::close() const {
  asio::post(link_->strand, [link = link_] { link->shut_down(); });
}

asio::awaitable<proto::Result<SftpSession>> sftp_connect(const ftp::FtpTarget& target,
                                                         std::filesystem::path data_dir, SftpLimits limits,
                                                         CancellationToken cancel, CancellationToken lost) {
  init_library();
  auto link = std::make_shared<SshLink>(asio::make_strand(co_await asio::this_coro::executor), limits, std::move(lost));
  proto::Result<void> done;
  {
    // A stop ends the connection, and with it whatever step waits on it.
    const auto registration = cancel.on_cancel([weak = std::weak_ptr<SshLink>(link)] {
      if (auto l = weak.lock()) asio::post(l->strand, [l] { l->shut_down(); });
    });
    done = co_await asio::co_spawn(link->strand, set_up(link, target, std::move(data_dir)), asio::use_awaitable);
  }
  if (!done) {
    SftpSession(link).close();
    co_return std::unexpected(std::move(done.error()));
  }
  co_return SftpSession(std::move(link));
}

}  // namespace orvane::core::sftp
