#pragma once
// Inside the HTTP client: libcurl multi handles on asio strands, and the state of one request.
// Everything that touches a multi or easy handle runs on that multi's strand; the awaiting
// coroutine meets it only through `Exchange`'s locked hand-over fields.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>

#include "async/asio.hpp"
#include "async/cancel.hpp"
#include "core/net/http_client.hpp"

namespace orvane::core::net {

// libcurl's receive buffer, the most one socket read takes: small enough that a connection's
// buffers stay in the cache and many connections hold little, large enough that a fast download
// costs few reads.
inline constexpr long kReceiveBuffer = 64 * 1024;
// Received bytes an exchange holds for its reader at most; beyond them the request pauses and
// TCP's window does the waiting. A chunk the reader gets is up to this big, and a connection holds
// this at most twice (the chunk being read and the next) beside libcurl's own buffer.
inline constexpr std::size_t kMostUnread = 2 * static_cast<std::size_t>(kReceiveBuffer);

class CurlMulti;
class StartExchange;

// A coroutine parked in `Exchange::wait`, held by its completion handler.
class ParkedReader {
 public:
  virtual ~ParkedReader() = default;
  // Queues the coroutine on its own executor, deferred: a notifier on one of the loop's threads
  // runs it next on that thread instead of waking another one for every chunk.
  virtual void resume() = 0;
};

// One exchange with a server: a request from its start to the end of its response body.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Clock = std::chrono::steady_clock;

  // `timers` is the read limit's clock (none: the steady one).
  Exchange(std::shared_ptr<CurlMulti> multi, std::chrono::milliseconds read_timeout, bool follow,
           std::shared_ptr<Timers> timers = {});
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Before `start`: the handle to configure, and storage it may point into for its whole life.
  CURL* easy() const { return easy_; }
  char* error_buffer() { return error_; }
  curl_slist*& header_list() { return header_list_; }
  curl_slist*& resolve_list() { return resolve_list_; }
  std::string& body_storage() { return body_; }
  // Asked with each address before a socket is opened to it, and with each hop's connected address
  // before its request is sent.
  std::function<bool(std::string_view, int)>& peer_guard() { return peer_guard_; }

  // Hands the request to its multi handle.
  void start();
  // On the strand: what `start` posts.
  void run_start();
  // Ends the request (on the strand, soon) and fails every waiter with `why`; nothing once ended.
  void abort(proto::EngineError why);

  // Caller side. Waits until the final response's head is known or the exchange failed.
  boost::asio::awaitable<proto::Result<void>> wait_head(const CancellationToken& token);
  // Moves the next received bytes into `out` (emptied first); empty `out` means the end.
  boost::asio::awaitable<proto::Result<void>> read_into(std::vector<char>& out, const CancellationToken& token);

  // Valid once `wait_head` succeeded.
  int status() const { return status_; }
  const std::vector<Header>& headers() const { return head_headers_; }
  const std::string& effective_url() const { return effective_url_; }

  // libcurl callbacks (strand).
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_write(char* data, size_t size, size_t count, void* self);
  static int on_prereq(void* self, char* primary_ip, char*, int primary_port, int);
  // Opens each socket through the multi handle, after the guard has passed its address: a
  // refused address is never connected to.
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);

 private:
  friend class CurlMulti;
  friend class StartExchange;

  // `out` null: wait for the head; else for body bytes.
  boost::asio::awaitable<proto::Result<void>> wait(const CancellationToken& token, std::vector<char>* out);
  // Parks until `wake`, or returns at once when woken since the last state check.
  boost::asio::awaitable<void> park();
  // Resumes the parked reader, or lets its next park return at once.
  void wake();
  // The parked reader to resume once the lock is let go; marks the wake-up when none is parked.
  std::unique_ptr<ParkedReader> take_waiter_locked();
  // Forgets the parked reader without resuming it: its loop is going away.
  void drop_waiter();
  // Strand only from here on.
  void finished(CURLcode code);
  void complete(std::optional<proto::EngineError> error);
  void publish_head();
  void arm_watchdog(Clock::time_point at);
  static boost::asio::awaitable<void> watch(std::shared_ptr<Exchange> self,
                                            std::shared_ptr<core::detail::OneShotEvent> wakeup);
  void on_watchdog();
  Clock::rep now_ticks() const { return clock_.now().time_since_epoch().count(); }
  void resume_body();
  static std::string fmt_timeout(double seconds);

  std::shared_ptr<CurlMulti> multi_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::string body_;
  std::function<bool(std::string_view, int)> peer_guard_;
  char error_[CURL_ERROR_SIZE] = {};
  const std::chrono::milliseconds read_timeout_;
  const bool follow_;
  const std::shared_ptr<Timers> timers_;  // held for `clock_`
  Timers& clock_;

  // Strand only.
  bool in_multi_ = false;
  bool finished_ = false;
  bool head_published_ = false;
  std::vector<Header> hop_headers_;  // headers of the response being received
  std::shared_ptr<core::detail::OneShotEvent> watchdog_;  // the armed watchdog's wake-up
  bool watchdog_armed_ = false;
  std::atomic<Clock::rep> last_activity_{0};

  // Handed over under the lock.
  mutable std::mutex mu_;
  bool head_ready_ = false;
  bool done_ = false;
  bool paused_ = false;  // the write callback refused bytes; the next read resumes the exchange
  std::optional<proto::EngineError> error_value_;
  std::vector<char> received_;
  std::unique_ptr<ParkedReader> waiter_;
  bool woken_ = false;  // a wake-up came while no reader was parked
  // Written before `head_ready_` is set; read only by the caller afterwards.
  int status_ = 0;
  std::vector<Header> head_headers_;
  std::string effective_url_;
};

// One libcurl multi handle on its own strand.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit CurlMulti(boost::asio::any_io_executor executor);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  const Strand& strand() const { return strand_; }

  // Strand only.
  void add(std::shared_ptr<Exchange> exchange);
  void remove(Exchange& exchange);
  // Called when the io_context goes away: forget every request and socket.
  void shut_down();

  // Easy-handle options that route the exchange's sockets through this multi's strand.
  void adopt_sockets(Exchange& exchange);
  // A new socket for libcurl, watched on the strand; CURL_SOCKET_BAD when none can be made.
  curl_socket_t open_socket(const curl_sockaddr& address);

 private:
  struct Watch {
    explicit Watch(const Strand& strand) : descriptor(strand) {}
    // A socket libcurl opened itself is libcurl's to close.
    ~Watch() {
      if (!owned) descriptor.release();
    }
    boost::asio::posix::stream_descriptor descriptor;
    int fd = -1;
    int want = 0;        // CURL_POLL_IN / OUT bits
    bool owned = false;  // opened by us; closed by us when libcurl says so
    bool reading = false;
    bool writing = false;
  };

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static int on_close(void* self, curl_socket_t fd);

  using TimerClock = boost::asio::steady_timer::clock_type;

  void watch(const std::shared_ptr<Watch>& w);
  void arm(const std::shared_ptr<Watch>& w, bool for_read);
  void on_ready(const std::shared_ptr<Watch>& w, bool for_read);
  void arm_timer(TimerClock::time_point at);
  void on_deadline();
  void action(curl_socket_t fd, int events);
  void collect_done();

  Strand strand_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  TimerClock::time_point deadline_ = TimerClock::time_point::max();  // libcurl's timeout; max: none
  bool timer_waiting_ = false;
  std::map<curl_socket_t, std::shared_ptr<Watch>> sockets_;
  std::map<CURL*, std::shared_ptr<Exchange>> exchanges_;
  bool closing_ = false;
};

// The multi handles of one io_context, created on first use and dropped with the context.
class CurlService : public boost::asio::execution_context::service {
 public:
  using key_type = CurlService;
  static inline boost::asio::execution_context::id id;

  explicit CurlService(boost::asio::execution_context& context);
  ~CurlService() override;

  // The next multi handle, round robin, created on `executor` when missing.
  std::shared_ptr<CurlMulti> next(const boost::asio::any_io_executor& executor);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::shared_ptr<CurlMulti>> multis_;
  std::size_t next_ = 0;
  std::size_t count_;
};

}  // namespace orvane::core::net
