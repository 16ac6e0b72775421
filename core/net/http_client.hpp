#pragma once
// The engine's HTTP client: libcurl's multi-socket interface driven on the asio loop.
//
//   auto response = co_await client->send(request, token);    // status and headers first
//   while (auto chunk = co_await response->read_chunk(token)) {
//     if (chunk->empty()) break;                              // end of the body
//     write(*chunk);                                          // valid until the next read
//   }
//
// A client is immutable and shared by reference count; every holder keeps the client it got even
// after the manager has built a new one. Requests go round robin to a few multi handles, each on
// its own strand of the awaiting coroutine's io_context, so the connections of one download spread
// over the runtime's threads. The body is pulled: while the caller has not taken what arrived, the
// request pauses (back-pressure down to TCP). Cancelling the token removes the request from its
// multi handle at once; so does dropping the response.
//
// HTTP/1.1 only, no content coding (bodies arrive byte for byte as sent), http and https only
// (redirects included), at most 10 redirects followed. The proxy is chosen for the request's own
// address; its redirects go through the same proxy.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/unicode.hpp"
#include "async/cancel.hpp"
#include "async/timers.hpp"
#include "proto/error.hpp"

namespace orvane::core::net {

class PacCache;

inline constexpr long kMaxRedirects = 10;
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// The first header of that name, compared without letter case; null when there is none.
inline const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (base::ascii_iequals(header.name, name)) return &header;
  }
  return nullptr;
}

// A proxy to connect through: its address without credentials, and the credentials apart.
struct ProxyTarget {
  std::string url;  // such as "http://127.0.0.1:3128" or "socks5h://proxy:1080"
  std::string username;
  std::string password;
  bool has_credentials = false;
  bool operator==(const ProxyTarget&) const = default;
};

// How the proxy of a request is chosen.
struct ProxyRules {
  enum class Mode : std::uint8_t {
    None,         // direct, whatever the environment says
    Manual,       // `manual` for every request, except the hosts in `bypass`
    Pac,          // `pac` decides per request host
    Environment,  // the proxy variables read at build time (`http`, `https`, `all`, `bypass`)
  };
  Mode mode = Mode::None;
  std::optional<ProxyTarget> manual;
  std::optional<ProxyTarget> http;   // http_proxy
  std::optional<ProxyTarget> https;  // https_proxy
  std::optional<ProxyTarget> all;    // all_proxy
  // NO_PROXY conventions: "," separated hosts, domains (leading "." allowed), IP ranges, "*".
  std::string bypass;
  std::shared_ptr<PacCache> pac;
};

// Name resolution through DNS over HTTPS: the resolver's address, and the fixed addresses of its
// host ("host:443:addr,addr") so that finding the resolver needs no DNS.
struct DohSettings {
  std::string url;
  std::vector<std::string> resolve;
  bool verify = true;  // only the test override turns it off
};

struct ClientConfig {
  // TCP, TLS and proxy handshakes together.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // The longest wait for the next bytes of a response; restarts with every read.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  // The clock of the read limit; none: the steady one.
  std::shared_ptr<Timers> timers = {};
  bool verify_tls = true;
  // Certificates trusted instead of the system's (PEM); none: the system's store.
  std::optional<std::string> ca_file;
  // Local address every connection is bound to.
  std::optional<std::string> local_address;
  std::optional<DohSettings> doh;
  ProxyRules proxy;
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";  // "HEAD" asks for no body
  // Sent as given; a User-Agent here replaces the client's own.
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as the request body (no "Expect: 100-continue")
  bool follow_redirects = true;
  bool https_only = false;  // refuses plain http, for this address and every redirect
  // Basic authorization, sent only to this address's own host and port (never to a redirect
  // elsewhere): user name and password.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // Asked with each address of every hop before a connection to it is opened, and again with the
  // connected address before the request goes out (a reused connection included); false for every
  // address ends the request. Not asked when the request goes through a proxy: the peer is then
  // the proxy.
  std::function<bool(std::string_view ip, int port)> allow_peer;
};

class Exchange;

// One response: status and headers of the final hop, then the body read chunk by chunk.
class HttpResponse {
 public:
  explicit HttpResponse(std::shared_ptr<Exchange> exchange);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  // Ends the exchange if it still runs.
  ~HttpResponse();

  int status() const;
  // In the order the server sent them; those of redirects and interim responses are not here.
  const std::vector<Header>& headers() const;
  // The first header of that name, compared without letter case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The address of the final hop, after redirects.
  const std::string& effective_url() const;

  // The next piece of the body, valid until the next call; empty at its end. Errors: the read
  // time limit (code "timeout"), connection failures, a cancelled token.
  boost::asio::awaitable<proto::Result<std::string_view>> read_chunk(const CancellationToken& token);

  // Reads the rest of the body into one text, refusing more than `limit` bytes.
  boost::asio::awaitable<proto::Result<std::string>> read_all(const CancellationToken& token, std::size_t limit);

 private:
  std::shared_ptr<Exchange> exchange_;
  std::vector<char> chunk_;  // what the last read handed out
};

class HttpClient {
 public:
  explicit HttpClient(ClientConfig config);

  // Sends the request and waits for the final response's status and headers. An HTTP error status
  // is a response like any other; failures to get one (connect, TLS, time-outs, too many
  // redirects, cancellation) are `EngineError::Http`. Runs on the awaiting coroutine's io_context.
  boost::asio::awaitable<proto::Result<HttpResponse>> send(HttpRequest request, const CancellationToken& token) const;

  const ClientConfig& config() const { return config_; }

 private:
  ClientConfig config_;
};

using SharedHttpClient = std::shared_ptr<const HttpClient>;

// The error a request gets when its token is cancelled.
proto::EngineError cancelled_error();

}  // namespace orvane::core::net
