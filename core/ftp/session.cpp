/*
 * Speaks FTP as a client over one control and one data connection, each plain or inside TLS.
 * ftp_connect builds the shared link and sets it up on a strand: connect, greeting, TLS for ftps,
 * login, binary type. The session's methods then run their coroutines on that strand, so the link
 * needs no lock, but calls must not overlap because replies are matched to commands by order
 * alone. A watch guards the network waits; on a time-out or stop it closes both connections, which
 * makes the pending operation fail and leaves the link dead.
 */
#include "core/ftp/session.hpp"

#include <openssl/ssl.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "async/spawn.hpp"

namespace orvane::core::ftp {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using proto::EngineError;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

FtpClientError io_error(const error_code& ec) { return {FtpClientError::Kind::Io, 0, ec.message()}; }
// Keeps the server's code, which from_ftp needs to tell a refused login from a missing file.
FtpClientError reply_error(const FtpReply& reply) { return {FtpClientError::Kind::Reply, reply.code, reply.text}; }

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The URL form "[::1]" becomes "::1", which the resolver and the certificate check expect.
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A control or data connection, plain or inside TLS.
class Channel {
 public:
  explicit Channel(tcp::socket socket) : plain_(std::move(socket)) {}

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  bool secured() const { return tls_ != nullptr; }
  SSL* native() { return tls_ ? tls_->native_handle() : nullptr; }

  // Closes the TCP socket directly, without a TLS goodbye. Errors are ignored, so it may run on a
  // socket that is unconnected or already closed.
  void abort() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // The client's handshake with `host` as the name the certificate must carry; `reuse` is the
  // control connection's TLS session, which servers may require on data connections.
  asio::awaitable<error_code> handshake(ssl::context& context, const std::string& host, SSL_SESSION* reuse) {
    // The TLS stream takes over the socket, so a channel can do this once, and a failed handshake
    // does not return it to plain use.
    tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(*plain_), context);
    plain_.reset();
    // The server name extension carries DNS names only, so it is left out for an address literal.
    if (!is_ip_literal(host)) SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
    tls_->set_verify_mode(ssl::verify_peer);
    tls_->set_verify_callback(ssl::host_name_verification(host));
    // OpenSSL takes its own reference, so the caller may release its session after the handshake.
    // It has to be set before the handshake starts.
    if (reuse != nullptr) SSL_set_session(tls_->native_handle(), reuse);
    error_code ec;
    co_await tls_->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) {
    error_code ec;
    std::size_t n = 0;
    if (tls_) {
      n = co_await tls_->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      n = co_await plain_->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::pair{ec, n};
  }

  asio::awaitable<error_code> write(std::string_view bytes) {
    error_code ec;
    if (tls_) {
      co_await asio::async_write(*tls_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(*plain_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
  }

 private:
  // One of the two holds the socket: plain_ until the handshake begins, tls_ from then on.
  std::optional<tcp::socket> plain_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
};

// The TLS client configuration of one ftps session: the system's trust anchors (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), TLS 1.2 and 1.3, no client certificate; built anew for every session.
proto::Result<std::shared_ptr<ssl::context>> ftps_tls_config() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  error_code ignored;
  context->set_default_verify_paths(ignored);  // an empty store is no error here: the handshake fails
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return std::unexpected(EngineError::remote(proto::RemoteFailure::TlsFailed));
  }
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT);
  return context;
}

}  // namespace

// Everything of one session, touched only on its strand.
class FtpLink {
 public:
  FtpLink(Strand strand, std::string host, FtpLimits limits)
      : strand(std::move(strand)), host(std::move(host)), limits(limits) {}

  Strand strand;
  const std::string host;  // without brackets
  const FtpLimits limits;
  std::optional<Channel> control;
  // Set by open_data and not reset afterwards, so a session serves one retrieval.
  std::optional<Channel> data;
  std::shared_ptr<ssl::context> tls;  // ftps
  // Control bytes received but not yet taken as a reply; it may already hold the start of the next
  // one.
  std::string inbox;
  // The buffer next_data reads into and returns a view of, so each read overwrites the bytes of
  // the one before.
  std::vector<char> chunk = std::vector<char>(kDataChunkBytes);
  bool dead = false;

  // Closes both connections, so whatever waits on them ends; the session is not used again.
  void abort() {
    dead = true;
    if (control) control->abort();
    if (data) data->abort();
  }
};

namespace {

// Closes the link's connections when `limit` passes or `token` fires before the guarded wait ends.
// Built and dropped on the link's strand, where the limit's watcher runs too.
class Watch {
 public:
  Watch(const std::shared_ptr<FtpLink>& link, std::chrono::milliseconds limit, const CancellationToken& token)
      : state_(std::make_shared<State>()) {
    Timers& timers = timers_or_steady(link->limits.timers);
    state_->wakeup = timers.wakeup_at(link->strand, deadline_after(timers, limit));
    // Weak, so neither the watcher nor the cancel callback keeps a dropped link alive.
    std::weak_ptr<FtpLink> weak = link;
    spawn_detached(link->strand, watch_limit(weak, state_), "ftp time limit");
    registration_ = token.on_cancel([weak, strand = link->strand] {
      // The token may fire outside the strand, so the closing is posted to it instead of being
      // done in the callback.
      asio::post(strand, [weak] {
        if (auto l = weak.lock()) l->abort();
      });
    });
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    // Disarmed before the wake-up, because the watcher sees the same event for this as for the
    // deadline; still armed, it would close a healthy link after a wait that ended in time.
    state_->armed = false;
    state_->wakeup->notify();
  }

  // An I/O failure as the session reports it: the time limit passing is a connection failure too.
  FtpClientError failure(const error_code& ec) const {
    // The limit acts by closing the sockets, so the error code itself would only tell of an
    // aborted operation.
    if (state_->timed_out) return {FtpClientError::Kind::Io, 0, "timed out"};
    return io_error(ec);
  }
  bool timed_out() const { return state_->timed_out; }

 private:
  // Shared with the watcher coroutine, which may still have to wake and finish after the Watch is
  // gone.
  struct State {
    bool armed = true;
    bool timed_out = false;
    std::shared_ptr<detail::OneShotEvent> wakeup;
  };

  static asio::awaitable<void> watch_limit(std::weak_ptr<FtpLink> weak, std::shared_ptr<State> state) {
    co_await state->wakeup->wait();
    if (!state->armed) co_return;
    state->timed_out = true;
    if (auto l = weak.lock()) l->abort();
  }

  std::shared_ptr<State> state_;
  CancelRegistration registration_;
};

using LinkPtr = std::shared_ptr<FtpLink>;

FtpClientError dead_link() { return {FtpClientError::Kind::Io, 0, "the connection was closed"}; }

asio::awaitable<FtpResult<FtpReply>> read_reply(LinkPtr link, const Watch& watch) {
  std::array<char, 4096> buffer;
  for (;;) {
    // Scanned before reading, since an earlier read may have brought more than one reply. If "150
    // …" and "226 …" arrive together, the first call returns 150 and leaves 226 in the inbox.
    const ReplyScan scan = scan_reply(link->inbox);
    if (scan.status == ReplyScan::Status::Ready) {
      // The reply owns its text, so erasing the bytes it was read from does not harm it.
      link->inbox.erase(0, scan.consumed);
      co_return scan.reply;
    }
    if (scan.status == ReplyScan::Status::Malformed) {
      co_return std::unexpected(FtpClientError{FtpClientError::Kind::Malformed, 0, "malformed reply"});
    }
    auto [ec, n] = co_await link->control->read_some(asio::buffer(buffer));
    if (ec) co_return std::unexpected(watch.failure(ec));
    link->inbox.append(buffer.data(), n);
  }
}

// Sends one command line and reads its reply within the reply limit.
asio::awaitable<FtpResult<FtpReply>> exchange(LinkPtr link, std::string line, CancellationToken token) {
  if (link->dead) co_return std::unexpected(dead_link());
  // One limit covers both the sending and the whole reply, however many reads that takes.
  Watch watch(link, link->limits.reply, token);
  line += "\r\n";
  if (auto ec = co_await link->control->write(line)) co_return std::unexpected(watch.failure(ec));
  co_return co_await read_reply(link, watch);
}

// `exchange`, and the reply must carry `code` (or `also`, when given).
asio::awaitable<FtpResult<FtpReply>> expect(LinkPtr link, std::string line, CancellationToken token, int code,
                                            int also = 0) {
  auto reply = co_await exchange(link, std::move(line), token);
  if (!reply) co_return reply;
  // On a mismatch the reply itself becomes the error, with its code and text.
  if (reply->code == code || (also != 0 && reply->code == also)) co_return reply;
  co_return std::unexpected(reply_error(*reply));
}

asio::awaitable<FtpResult<void>> secure(LinkPtr link, Channel& channel, SSL_SESSION* reuse, CancellationToken token) {
  Watch watch(link, link->limits.reply, token);
  const error_code ec = co_await channel.handshake(*link->tls, link->host, reuse);
  if (!ec) co_return FtpResult<void>{};
  // A time-out or stop also ends the handshake with an error. It is reported as a connection
  // failure here, so that only a handshake that failed by itself counts as a TLS error.
  if (watch.timed_out() || link->dead) co_return std::unexpected(watch.failure(ec));
  co_return std::unexpected(FtpClientError{FtpClientError::Kind::Tls, 0, ec.message()});
}

// Connection and greeting, together within the connect limit.
asio::awaitable<FtpResult<void>> open_control(LinkPtr link, std::uint16_t port, CancellationToken token) {
  Watch watch(link, link->limits.connect, token);
  tcp::resolver resolver(link->strand);
  error_code ec;
  auto endpoints = co_await resolver.async_resolve(link->host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(watch.failure(ec));
  // During the name lookup there was no socket to close, so abort could only set the flag. Without
  // this test a link that was already given up would go on to connect.
  if (link->dead) co_return std::unexpected(dead_link());
  link->control.emplace(tcp::socket(link->strand));
  co_await asio::async_connect(link->control->socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(watch.failure(ec));
  auto greeting = co_await read_reply(link, watch);
  if (!greeting) co_return std::unexpected(std::move(greeting.error()));
  if (greeting->code != 220) co_return std::unexpected(reply_error(*greeting));
  co_return FtpResult<void>{};
}

asio::awaitable<FtpResult<void>> log_in(LinkPtr link, const FtpTarget& target, CancellationToken token) {
  // 230 means that the user name alone was enough, and PASS is then skipped; 331 asks for the
  // password.
  auto user = co_await expect(link, "USER " + target.user, token, 230, 331);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (user->code == 331) {
    auto pass = co_await expect(link, "PASS " + target.password, token, 230);
    if (!pass) co_return std::unexpected(std::move(pass.error()));
  }
  co_return FtpResult<void>{};
}

asio::awaitable<proto::Result<void>> set_up(LinkPtr link, FtpTarget target, CancellationToken token) {
  const auto failed = [](const FtpClientError& e) { return std::unexpected(from_ftp(e)); };
  if (auto opened = co_await open_control(link, target.port, token); !opened) co_return failed(opened.error());
  if (target.tls) {
    auto context = ftps_tls_config();
    if (!context) co_return std::unexpected(std::move(context.error()));
    link->tls = std::move(*context);
    // TLS comes before the login, so the user name and password travel encrypted. The handshake
    // may begin only after the 234 reply.
    if (auto auth = co_await expect(link, "AUTH TLS", token, 234); !auth) co_return failed(auth.error());
    if (auto done = co_await secure(link, *link->control, nullptr, token); !done) co_return failed(done.error());
    // The protocol requires PBSZ before PROT. PROT P makes the server expect TLS on data
    // connections, which start_retrieval matches by its own handshake.
    if (auto pbsz = co_await expect(link, "PBSZ 0", token, 200); !pbsz) co_return failed(pbsz.error());
    if (auto prot = co_await expect(link, "PROT P", token, 200); !prot) co_return failed(prot.error());
  }
  // Extended passive mode is chosen here and used by every retrieval; nothing is sent for it.
  if (auto login = co_await log_in(link, target, token); !login) co_return failed(login.error());
  // Binary type, so the server sends the bytes unconverted and offsets and sizes count the same
  // bytes.
  if (auto type = co_await expect(link, "TYPE I", token, 200); !type) co_return failed(type.error());
  co_return proto::Result<void>{};
}

asio::awaitable<FtpResult<void>> open_data(LinkPtr link, CancellationToken token) {
  if (link->data) co_return std::unexpected(FtpClientError{FtpClientError::Kind::DataOpen, 0, "data connection open"});
  auto epsv = co_await expect(link, "EPSV", token, 229);
  if (!epsv) co_return std::unexpected(std::move(epsv.error()));
  const auto port = port_from_epsv_reply(epsv->text);
  if (!port) co_return std::unexpected(FtpClientError{FtpClientError::Kind::Malformed, 0, "malformed EPSV reply"});
  // Always the control connection's address: a reply cannot send the data elsewhere.
  error_code ec;
  const auto peer = link->control->socket().remote_endpoint(ec);
  if (ec) co_return std::unexpected(io_error(ec));
  Watch watch(link, link->limits.reply, token);
  link->data.emplace(tcp::socket(link->strand));
  // In passive mode the server listens and the client connects, here before RETR is sent.
  co_await link->data->socket().async_connect(tcp::endpoint(peer.address(), *port),
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(watch.failure(ec));
  co_return FtpResult<void>{};
}

asio::awaitable<FtpResult<void>> start_retrieval(LinkPtr link, std::string path, std::uint64_t offset,
                                                 CancellationToken token) {
  if (auto opened = co_await open_data(link, token); !opened) co_return opened;
  // A retrieval from the start sends no REST, so it also works with a server that lacks the
  // command. REST applies to the transfer command that follows it, so nothing may come between it
  // and RETR.
  if (offset > 0) {
    auto rest = co_await expect(link, "REST " + std::to_string(offset), token, 350);
    if (!rest) co_return std::unexpected(std::move(rest.error()));
  }
  // 150 announces that the data connection is about to be used, 125 that it is already open. The
  // closing reply after the data is not awaited here.
  auto retr = co_await expect(link, "RETR " + path, token, 150, 125);
  if (!retr) co_return std::unexpected(std::move(retr.error()));
  // The server starts its side of the data TLS after the RETR reply.
  if (link->tls) {
    // This call adds a reference, so it is freed once the handshake is over, whether that
    // succeeded or not. A null session just means that none is offered for reuse.
    SSL_SESSION* reuse = SSL_get1_session(link->control->native());
    auto done = co_await secure(link, *link->data, reuse, token);
    if (reuse != nullptr) SSL_SESSION_free(reuse);
    if (!done) co_return done;
  }
  co_return FtpResult<void>{};
}

asio::awaitable<FtpResult<std::string_view>> next_data(LinkPtr link, CancellationToken token) {
  if (link->dead || !link->data) co_return std::unexpected(dead_link());
  // The limit applies to each read on its own, so a long transfer may go on as long as bytes keep
  // coming.
  Watch watch(link, link->limits.reply, token);
  auto [ec, n] = co_await link->data->read_some(asio::buffer(link->chunk));
  // An empty view marks the end. A TLS stream cut off without its closing message counts as an end
  // too, so the view does not tell whether the whole file arrived.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::string_view();
  if (ec) co_return std::unexpected(watch.failure(ec));
  co_return std::string_view(link->chunk.data(), n);
}

asio::awaitable<FtpResult<std::uint64_t>> query_size(LinkPtr link, std::string path, CancellationToken token) {
  auto reply = co_await expect(link, "SIZE " + path, token, 213);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto size = size_from_reply(reply->text);
  // A 213 reply without a readable number goes back with code 213, which from_ftp turns into a
  // general FTP error.
  if (!size) co_return std::unexpected(reply_error(*reply));
  co_return *size;
}

asio::awaitable<void> send_quit(LinkPtr link, CancellationToken token) {
  (void)co_await expect(link, "QUIT", token, 221);
}

}  // namespace

EngineError from_ftp(const FtpClientError& error) {
  using Kind = FtpClientError::Kind;
  if (error.kind == Kind::Io) return EngineError::truncated();
  if (error.kind != Kind::Reply) return EngineError::remote(proto::RemoteFailure::FtpError);
  if (error.code == 530) return EngineError::remote(proto::RemoteFailure::LoginFailed);
  if (error.code == 550) return EngineError::not_found("the file is not on the server");
  // FTP uses 4xx for temporary refusals, so 421 maps to the same error as a lost connection, while
  // 553 falls through to the general one.
  if (error.code >= 400 && error.code <= 499) return EngineError::truncated();
  return EngineError::remote(proto::RemoteFailure::FtpError);
}

FtpSession::FtpSession(std::shared_ptr<FtpLink> link) : link_(std::move(link)) {}

FtpSession::~FtpSession() {
  // A session that was moved from holds no link and has nothing to close.
  if (!link_) return;
  // Copied first, because the capture below empties link_. The closing is posted since the
  // destructor may run off the strand, and the captured pointer keeps the link alive until then.
  Strand strand = link_->strand;
  asio::post(strand, [link = std::move(link_)] { link->abort(); });
}

asio::awaitable<FtpResult<std::uint64_t>> FtpSession::size(std::string path, CancellationToken token) {
  // The coroutine holds its own pointer to the link, so the link outlives the session object if
  // that is dropped during the wait.
  co_return co_await asio::co_spawn(link_->strand, query_size(link_, std::move(path), std::move(token)),
                                    asio::use_awaitable);
}

asio::awaitable<void> FtpSession::quit(CancellationToken token) {
  co_await asio::co_spawn(link_->strand, send_quit(link_, std::move(token)), asio::use_awaitable);
}

asio::awaitable<FtpResult<void>> FtpSession::retrieve(std::string path, std::uint64_t offset, CancellationToken token) {
  co_return co_await asio::co_spawn(link_->strand, start_retrieval(link_, std::move(path), offset, std::move(token)),
                                    asio::use_awaitable);
}

asio::awaitable<FtpResult<std::string_view>> FtpSession::read_data(CancellationToken token) {
  co_return co_await asio::co_spawn(link_->strand, next_data(link_, std::move(token)), asio::use_awaitable);
}

asio::awaitable<proto::Result<FtpSession>> ftp_connect(const FtpTarget& target, FtpLimits limits,
                                                       CancellationToken token) {
  // These texts go into command lines as they are; a line break inside one would end the command
  // early and make the rest a second command. Percent-decoding can produce one from "%0A".
  if (has_line_break(target.user) || has_line_break(target.password) || has_line_break(target.path)) {
    co_return std::unexpected(EngineError::invalid("invalid URL"));
  }
  auto link = std::make_shared<FtpLink>(asio::make_strand(co_await asio::this_coro::executor), bare_host(target.host),
                                        limits);
  auto done = co_await asio::co_spawn(link->strand, set_up(link, target, token), asio::use_awaitable);
  if (!done) {
    // Built only for its destructor, which closes whatever set_up had opened before it failed.
    FtpSession dropped(std::move(link));
    co_return std::unexpected(std::move(done.error()));
  }
  co_return FtpSession(std::move(link));
}

}  // namespace orvane::core::ftp
