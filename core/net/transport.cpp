#include "core/net/transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/defer.hpp>

#include "async/spawn.hpp"
#include "core/net/curl_error.hpp"

namespace orvane::core::net {
namespace {

namespace asio = boost::asio;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The address and port a socket is about to connect to, as text ("10.0.0.1", "::1").
std::optional<std::pair<std::string, int>> socket_peer(const curl_sockaddr& address) {
  // libcurl's storage behind `addr` is large enough for the family's whole address.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in sin{};
    std::memcpy(&sin, &address.addr, sizeof sin);
    if (::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::pair{std::string(text), static_cast<int>(ntohs(sin.sin_port))};
  }
  if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &address.addr, sizeof sin6);
    if (::inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::pair{std::string(text), static_cast<int>(ntohs(sin6.sin6_port))};
  }
  return std::nullopt;
}

// libcurl follows these (with a Location) when redirects are on, so their heads are not final.
bool is_followed_redirect(long code) { return code >= 300 && code < 400 && code != 304; }

}  // namespace

proto::EngineError cancelled_error() { return proto::EngineError::http("request cancelled"); }

// ---- Exchange ----

Exchange::Exchange(std::shared_ptr<CurlMulti> multi, std::chrono::milliseconds read_timeout, bool follow,
                   std::shared_ptr<Timers> timers)
    : multi_(std::move(multi)),
      easy_(curl_easy_init()),
      read_timeout_(read_timeout),
      follow_(follow),
      timers_(std::move(timers)),
      clock_(timers_or_steady(timers_)) {}

Exchange::~Exchange() {
  // Only an exchange that never reached its multi handle still has one.
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
  curl_slist_free_all(resolve_list_);
}

// Hands the exchange to its multi handle. Dropped unrun (the loop is going away), it lets go of
// the reader parked for the head, which would otherwise keep the exchange and itself alive.
class StartExchange {
 public:
  explicit StartExchange(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  StartExchange(StartExchange&&) noexcept = default;
  StartExchange& operator=(StartExchange&&) noexcept = default;
  StartExchange(const StartExchange&) = delete;
  StartExchange& operator=(const StartExchange&) = delete;
  ~StartExchange() {
    if (exchange_) exchange_->drop_waiter();
  }
  void operator()() {
    const auto exchange = std::move(exchange_);
    exchange->run_start();
  }

 private:
  std::shared_ptr<Exchange> exchange_;
};

void Exchange::start() { asio::post(multi_->strand(), StartExchange(shared_from_this())); }

void Exchange::run_start() {
  if (finished_) return;
  multi_->add(shared_from_this());
}

void Exchange::abort(proto::EngineError why) {
  asio::post(multi_->strand(), [self = shared_from_this(), why = std::move(why)]() mutable {
    self->complete(std::move(why));
  });
}

size_t Exchange::on_header(char* data, size_t size, size_t count, void* p) {
  auto& t = *static_cast<Exchange*>(p);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  t.last_activity_.store(t.now_ticks(), std::memory_order_relaxed);
  if (line.starts_with("HTTP/")) {
    t.hop_headers_.clear();  // a new response: a redirect's or an interim one's headers are gone
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &code);
    const bool more = code < 200 || (t.follow_ && is_followed_redirect(code) && find_header(t.hop_headers_, "location"));
    if (!more) t.publish_head();
  } else if ((line.front() == ' ' || line.front() == '\t') && !t.hop_headers_.empty()) {
    auto& value = t.hop_headers_.back().value;
    value += ' ';
    value += trim(line);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.hop_headers_.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return n;
}

void Exchange::publish_head() {
  if (head_published_) return;
  head_published_ = true;
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  char* url = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
  std::unique_ptr<ParkedReader> parked;
  {
    std::lock_guard lock(mu_);
    status_ = static_cast<int>(code);
    head_headers_ = std::move(hop_headers_);
    effective_url_ = url != nullptr ? url : "";
    head_ready_ = true;
    parked = take_waiter_locked();
  }
  hop_headers_.clear();
  if (parked) parked->resume();
}

size_t Exchange::on_write(char* data, size_t size, size_t count, void* p) {
  auto& t = *static_cast<Exchange*>(p);
  const std::size_t n = size * count;
  t.publish_head();  // a body means the head before it was the final one
  std::unique_ptr<ParkedReader> parked;
  {
    std::lock_guard lock(t.mu_);
    if (!t.received_.empty() && t.received_.size() + n > kMostUnread) {
      t.paused_ = true;  // libcurl keeps these bytes and offers them again after the resume
      return CURL_WRITEFUNC_PAUSE;
    }
    // Reserved in full once, so neither of the two buffers a connection swaps ever grows past it.
    if (t.received_.capacity() < kMostUnread) t.received_.reserve(std::max(kMostUnread, n));
    t.received_.insert(t.received_.end(), data, data + n);
    parked = t.take_waiter_locked();
  }
  t.last_activity_.store(t.now_ticks(), std::memory_order_relaxed);
  if (parked) parked->resume();
  return n;
}

int Exchange::on_prereq(void* p, char* primary_ip, char*, int primary_port, int) {
  auto& t = *static_cast<Exchange*>(p);
  if (t.peer_guard_ && !t.peer_guard_(primary_ip != nullptr ? primary_ip : "", primary_port)) {
    return CURL_PREREQFUNC_ABORT;
  }
  // Connected: from here on the read limit counts, not the connect limit.
  t.last_activity_.store(t.now_ticks(), std::memory_order_relaxed);
  if (!t.watchdog_armed_) t.arm_watchdog(t.clock_.now() + t.read_timeout_);
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Exchange::on_open(void* p, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Exchange*>(p);
  if (t.peer_guard_) {
    const auto peer = socket_peer(*address);
    if (!peer || !t.peer_guard_(peer->first, peer->second)) return CURL_SOCKET_BAD;
  }
  return t.multi_->open_socket(*address);
}

void Exchange::arm_watchdog(Clock::time_point at) {
  watchdog_armed_ = true;
  watchdog_ = clock_.wakeup_at(multi_->strand(), at);
  spawn_detached(multi_->strand(), watch(shared_from_this(), watchdog_), "read watchdog");
}

asio::awaitable<void> Exchange::watch(std::shared_ptr<Exchange> self, std::shared_ptr<core::detail::OneShotEvent> wakeup) {
  co_await wakeup->wait();
  // A wake-up replaced or fired early (the exchange ended) is no deadline.
  if (self->watchdog_ == wakeup && !self->finished_) self->on_watchdog();
}

void Exchange::on_watchdog() {
  watchdog_armed_ = false;
  if (finished_) return;
  bool waiting_on_server = false;
  {
    std::lock_guard lock(mu_);
    waiting_on_server = received_.empty() && !paused_;
  }
  const auto now = clock_.now();
  const auto last = Clock::time_point(Clock::duration(last_activity_.load(std::memory_order_relaxed)));
  if (!waiting_on_server) {
    // The caller is behind: time spent waiting for it does not count against the server.
    last_activity_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    arm_watchdog(now + read_timeout_);
    return;
  }
  if (now - last >= read_timeout_) {
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout_).count() / 1000.0;
    complete(proto::EngineError::http(fmt_timeout(seconds), proto::HttpFailure::Timeout));
    return;
  }
  arm_watchdog(last + read_timeout_);
}

std::string Exchange::fmt_timeout(double seconds) {
  std::string s = std::to_string(seconds);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return "no data received for " + s + " s";
}

void Exchange::resume_body() {
  if (finished_ || easy_ == nullptr) return;
  last_activity_.store(now_ticks(), std::memory_order_relaxed);
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void Exchange::finished(CURLcode code) {
  if (code == CURLE_OK) {
    publish_head();
    complete(std::nullopt);
  } else {
    complete(error_from_curl(code, error_));
  }
}

void Exchange::complete(std::optional<proto::EngineError> error) {
  if (finished_) return;
  finished_ = true;
  auto self = shared_from_this();  // leaving the multi may drop the last other reference
  if (watchdog_) watchdog_->notify();
  if (in_multi_) multi_->remove(*this);
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  std::unique_ptr<ParkedReader> parked;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    error_value_ = std::move(error);
    parked = take_waiter_locked();
  }
  if (parked) parked->resume();
}

template <class Handler>
class ParkedHandler final : public ParkedReader {
 public:
  explicit ParkedHandler(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}
  void resume() override {
    const auto executor = asio::get_associated_executor(handler_);
    asio::defer(executor, std::move(handler_));
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;  // a parked reader keeps its loop running, as a pending wait would
};

std::unique_ptr<ParkedReader> Exchange::take_waiter_locked() {
  if (!waiter_) woken_ = true;
  return std::move(waiter_);
}

void Exchange::wake() {
  std::unique_ptr<ParkedReader> parked;
  {
    std::lock_guard lock(mu_);
    parked = take_waiter_locked();
  }
  if (parked) parked->resume();
}

void Exchange::drop_waiter() {
  std::unique_ptr<ParkedReader> parked;
  {
    std::lock_guard lock(mu_);
    parked = std::move(waiter_);
  }
}

asio::awaitable<void> Exchange::park() {
  // Named and moved in: g++ 12 destroys lambda temporaries of a co_await expression twice.
  auto start = [this](auto handler) {
    auto parked = std::make_unique<ParkedHandler<std::decay_t<decltype(handler)>>>(std::move(handler));
    {
      std::lock_guard lock(mu_);
      if (!woken_) {
        waiter_ = std::move(parked);
        return;
      }
      woken_ = false;
    }
    parked->resume();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(start), asio::use_awaitable);
}

asio::awaitable<proto::Result<void>> Exchange::wait_head(const CancellationToken& token) {
  return wait(token, nullptr);
}

asio::awaitable<proto::Result<void>> Exchange::read_into(std::vector<char>& out, const CancellationToken& token) {
  return wait(token, &out);
}

asio::awaitable<proto::Result<void>> Exchange::wait(const CancellationToken& token, std::vector<char>* out) {
  for (;;) {
    if (token.is_cancelled()) {
      abort(cancelled_error());
      co_return std::unexpected(cancelled_error());
    }
    bool ready = false;
    bool resume = false;
    std::optional<proto::EngineError> failed;
    {
      std::lock_guard lock(mu_);
      woken_ = false;  // whatever woke us is seen now
      if (out == nullptr) {
        if (head_ready_) {
          ready = true;
        } else if (done_) {
          failed = error_value_ ? *error_value_ : proto::EngineError::http("no response");
        }
      } else if (!received_.empty()) {
        out->clear();
        out->swap(received_);  // the caller's old buffer comes back for the next bytes
        resume = paused_;
        paused_ = false;
        ready = true;
      } else if (done_) {
        if (error_value_) {
          failed = *error_value_;
        } else {
          out->clear();
          ready = true;
        }
      }
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    if (ready) {
      if (out != nullptr) last_activity_.store(now_ticks(), std::memory_order_relaxed);
      // Deferred like the reader's own wake-up: the resume runs next on this thread.
      if (resume) asio::defer(multi_->strand(), [self = shared_from_this()] { self->resume_body(); });
      co_return proto::Result<void>{};
    }
    auto registration = token.on_cancel([this] { wake(); });
    co_await park();
  }
}

// ---- CurlMulti ----

CurlMulti::CurlMulti(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))), multi_(curl_multi_init()), timer_(strand_) {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlMulti::~CurlMulti() { shut_down(); }

void CurlMulti::shut_down() {
  if (multi_ == nullptr) return;
  closing_ = true;
  // A parked reader holds its exchange: they go together, once the multi handle is done with both.
  std::vector<std::shared_ptr<Exchange>> parked;
  for (auto& [easy, exchange] : exchanges_) {
    curl_multi_remove_handle(multi_, easy);
    exchange->in_multi_ = false;
    parked.push_back(exchange);
  }
  exchanges_.clear();
  curl_multi_cleanup(multi_);  // closes the cached connections through on_close
  multi_ = nullptr;
  boost::system::error_code ignored;
  timer_.cancel();
  for (auto& [fd, w] : sockets_) {
    if (w->owned) {
      w->descriptor.close(ignored);
    } else {
      w->descriptor.release();
    }
  }
  sockets_.clear();
  for (auto& exchange : parked) exchange->drop_waiter();
}

void CurlMulti::adopt_sockets(Exchange& exchange) {
  CURL* easy = exchange.easy();
  // Opening belongs to the exchange being connected; closing to the multi, as a cached connection
  // outlives the exchange that made it.
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Exchange::on_open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

void CurlMulti::add(std::shared_ptr<Exchange> exchange) {
  if (multi_ == nullptr) {
    exchange->complete(proto::EngineError::http("the engine is stopping"));
    return;
  }
  CURL* easy = exchange->easy();
  if (const auto rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
    exchange->complete(proto::EngineError::http(curl_multi_strerror(rc)));
    return;
  }
  exchange->in_multi_ = true;
  exchanges_.emplace(easy, std::move(exchange));
}

void CurlMulti::remove(Exchange& exchange) {
  CURL* easy = exchange.easy();
  if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy);
  exchange.in_multi_ = false;
  exchanges_.erase(easy);
}

curl_socket_t CurlMulti::open_socket(const curl_sockaddr& address) {
  const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  auto w = std::make_shared<Watch>(strand_);
  boost::system::error_code ec;
  w->descriptor.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  w->fd = fd;
  w->owned = true;
  sockets_[fd] = std::move(w);
  return fd;
}

int CurlMulti::on_close(void* p, curl_socket_t fd) {
  auto& m = *static_cast<CurlMulti*>(p);
  auto it = m.sockets_.find(fd);
  if (it == m.sockets_.end()) return ::close(fd);
  auto w = it->second;
  m.sockets_.erase(it);
  w->want = 0;
  boost::system::error_code ec;
  if (w->owned) {
    w->descriptor.close(ec);  // leaves asio's reactor first, then closes
    return 0;
  }
  w->descriptor.release();
  return ::close(fd);
}

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* p, void*) {
  auto& m = *static_cast<CurlMulti*>(p);
  auto it = m.sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == m.sockets_.end()) return 0;
    auto w = it->second;
    w->want = 0;
    boost::system::error_code ec;
    if (w->owned) {
      w->descriptor.cancel(ec);
    } else {
      // Not ours (such as the resolver's wake-up pipe): libcurl closes it itself.
      w->descriptor.release();
      m.sockets_.erase(it);
    }
    return 0;
  }
  if (m.closing_) return 0;
  std::shared_ptr<Watch> w;
  if (it == m.sockets_.end()) {
    w = std::make_shared<Watch>(m.strand_);
    boost::system::error_code ec;
    w->descriptor.assign(fd, ec);
    if (ec) return -1;
    w->fd = fd;
    m.sockets_[fd] = w;
  } else {
    w = it->second;
  }
  w->want = what;
  m.watch(w);
  return 0;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* p) {
  auto& m = *static_cast<CurlMulti*>(p);
  if (m.closing_) return 0;  // shutting down: nothing is to run again
  // Each call replaces the timeout before it. A pending wait that fires before the deadline waits
  // on, and one without a deadline ends: the timer moves only for an earlier deadline.
  if (timeout_ms <= 0) {
    m.deadline_ = TimerClock::time_point::max();
    if (timeout_ms == 0) {
      // "As soon as possible": right after the work at hand, without the timer's round trip.
      asio::defer(m.strand_, [self = m.shared_from_this()] { self->action(CURL_SOCKET_TIMEOUT, 0); });
    }
    return 0;
  }
  const auto at = TimerClock::now() + std::chrono::milliseconds(timeout_ms);
  m.deadline_ = at;
  if (!m.timer_waiting_ || m.timer_.expiry() > at) m.arm_timer(at);
  return 0;
}

void CurlMulti::arm_timer(TimerClock::time_point at) {
  timer_waiting_ = true;
  timer_.expires_at(at);  // a wait still pending ends as cancelled
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    self->timer_waiting_ = false;
    self->on_deadline();
  });
}

void CurlMulti::on_deadline() {
  if (closing_ || deadline_ == TimerClock::time_point::max()) return;
  if (deadline_ > TimerClock::now()) {
    arm_timer(deadline_);
    return;
  }
  deadline_ = TimerClock::time_point::max();
  action(CURL_SOCKET_TIMEOUT, 0);
}

void CurlMulti::watch(const std::shared_ptr<Watch>& w) {
  if ((w->want & CURL_POLL_IN) != 0 && !w->reading) arm(w, true);
  if ((w->want & CURL_POLL_OUT) != 0 && !w->writing) arm(w, false);
}

void CurlMulti::arm(const std::shared_ptr<Watch>& w, bool for_read) {
  (for_read ? w->reading : w->writing) = true;
  // asio's reactor is edge-triggered and a wait never tries first: readiness that came before the
  // wait was queued (bytes libcurl left in the socket, an edge seen while paused) would never
  // complete it. Ready now, as a paused download's socket mostly is: act next, without a wait.
  pollfd probe{w->fd, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
  if (::poll(&probe, 1, 0) > 0) {
    asio::defer(strand_, [self = shared_from_this(), w, for_read] { self->on_ready(w, for_read); });
    return;
  }
  const auto kind = for_read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
  w->descriptor.async_wait(kind, [self = shared_from_this(), w, for_read](const boost::system::error_code&) {
    // Any completion, a cancelled one too, is a reason to look: a spare call finds nothing to do.
    self->on_ready(w, for_read);
  });
  // Ready between the probe and the wait: end the wait at once.
  if (::poll(&probe, 1, 0) > 0) {
    boost::system::error_code ignored;
    w->descriptor.cancel(ignored);
  }
}

void CurlMulti::on_ready(const std::shared_ptr<Watch>& w, bool for_read) {
  (for_read ? w->reading : w->writing) = false;
  const int bit = for_read ? CURL_POLL_IN : CURL_POLL_OUT;
  auto it = sockets_.find(w->fd);
  if (it == sockets_.end() || it->second != w || (w->want & bit) == 0) return;
  action(w->fd, for_read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  it = sockets_.find(w->fd);
  if (it != sockets_.end() && it->second == w) watch(w);
}

void CurlMulti::action(curl_socket_t fd, int events) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect_done();
}

void CurlMulti::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = exchanges_.find(msg->easy_handle);
    if (it == exchanges_.end()) continue;
    auto exchange = it->second;
    exchange->finished(msg->data.result);
  }
}

// ---- CurlService ----

CurlService::CurlService(asio::execution_context& context)
    : asio::execution_context::service(context),
      count_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlService::~CurlService() = default;

std::shared_ptr<CurlMulti> CurlService::next(const asio::any_io_executor& executor) {
  std::lock_guard lock(mu_);
  if (multis_.size() < count_) {
    multis_.push_back(std::make_shared<CurlMulti>(executor));
    return multis_.back();
  }
  auto& m = multis_[next_++ % multis_.size()];
  return m;
}

void CurlService::shutdown() {
  std::vector<std::shared_ptr<CurlMulti>> multis;
  {
    std::lock_guard lock(mu_);
    multis.swap(multis_);
  }
  for (auto& m : multis) m->shut_down();
}

}  // namespace orvane::core::net
