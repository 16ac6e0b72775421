/*
 * Turns an `HttpRequest` into a running libcurl transfer and hands its body out piece by piece.
 * `send` settles the proxy route, lets `configure` translate request and client settings into
 * options on a new `Exchange`, starts it and waits for the head. The `HttpResponse` it returns
 * shares that exchange, pulls the body through it and aborts it when dropped. Texts and lists that
 * libcurl reads during the transfer are kept in the exchange, because the request is gone once
 * `send` returns.
 */
#include "core/net/http_client.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/net/pac.hpp"
#include "core/net/transport.hpp"
#include "proto/version.hpp"

namespace orvane::core::net {
namespace {

namespace asio = boost::asio;

// Built from literals, so `data()` ends in a null byte and can go to libcurl as a C string.
constexpr std::string_view kUserAgent = "ORVANE/" ORVANE_VERSION;

// Without a `proxy` the request goes direct; `bypass` becomes libcurl's no-proxy list.
struct Route {
  std::optional<ProxyTarget> proxy;
  std::string bypass;
};

std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

// The route of the proxy modes that need no lookup.
Route fixed_route(const ProxyRules& rules, std::string_view url) {
  // Pac gives a direct route here, which `send` then fills in from the lookup's answer.
  switch (rules.mode) {
    case ProxyRules::Mode::None:
    case ProxyRules::Mode::Pac:
      return {};
    case ProxyRules::Mode::Manual:
      return {rules.manual, rules.bypass};
    case ProxyRules::Mode::Environment: {
      const auto scheme = base::ascii_lower(scheme_of(url));
      const auto& own = scheme == "https" ? rules.https : rules.http;
      return {own ? own : rules.all, rules.bypass};
    }
  }
  return {};
}

// `curl_easy_setopt` is variadic and converts nothing, so `T` must be exactly the type the option
// reads. That is why callers write 1L or cast to long or `curl_off_t`.
template <class T>
void set(CURL* easy, CURLoption option, T value) {
  curl_easy_setopt(easy, option, value);
}

proto::Result<void> configure(Exchange& t, const ClientConfig& config, const HttpRequest& request,
                              const Route& route) {
  CURL* easy = t.easy();
  if (easy == nullptr) return std::unexpected(proto::EngineError::http("could not create a request"));
  set(easy, CURLOPT_ERRORBUFFER, t.error_buffer());
  set(easy, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return std::unexpected(proto::EngineError::http("invalid address: " + request.url));
  }
  // One list serves the first address and the redirects, so an https-only request cannot be
  // redirected to plain http.
  const char* protocols = request.https_only ? "https" : "http,https";
  set(easy, CURLOPT_PROTOCOLS_STR, protocols);
  set(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  set(easy, CURLOPT_USERAGENT, kUserAgent.data());
  set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (config.ca_file) set(easy, CURLOPT_CAINFO, config.ca_file->c_str());
  if (!config.verify_tls) {
    set(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (config.local_address) {
    // The "host!" prefix makes libcurl read the text as an address or host name, not as a network
    // interface.
    const std::string bind = "host!" + *config.local_address;
    set(easy, CURLOPT_INTERFACE, bind.c_str());  // libcurl copies option texts
  }
  if (config.doh) {
    set(easy, CURLOPT_DOH_URL, config.doh->url.c_str());
    // libcurl copies option texts but not lists, so this one belongs to the exchange and must last
    // as long as the transfer.
    for (const auto& entry : config.doh->resolve) t.resolve_list() = curl_slist_append(t.resolve_list(), entry.c_str());
    if (t.resolve_list() != nullptr) set(easy, CURLOPT_RESOLVE, t.resolve_list());
    // The resolver's certificate checks have their own options; turning off `verify_tls` does not
    // turn these off.
    if (!config.doh->verify) {
      set(easy, CURLOPT_DOH_SSL_VERIFYPEER, 0L);
      set(easy, CURLOPT_DOH_SSL_VERIFYHOST, 0L);
    }
  }
  // Always explicit, so libcurl never reads the proxy variables on its own.
  set(easy, CURLOPT_PROXY, route.proxy ? route.proxy->url.c_str() : "");
  set(easy, CURLOPT_NOPROXY, route.bypass.c_str());
  if (route.proxy && route.proxy->has_credentials) {
    set(easy, CURLOPT_PROXYUSERNAME, route.proxy->username.c_str());
    set(easy, CURLOPT_PROXYPASSWORD, route.proxy->password.c_str());
    set(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }

  for (const auto& h : request.headers) {
    // libcurl takes "Name:" as an order to remove a header, while "Name;" sends it with an empty
    // value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list() = curl_slist_append(t.header_list(), line.c_str());
  }
  // HEAD is tested first, so a body given with it is not sent.
  if (request.method == "HEAD") {
    set(easy, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    // Post data is not copied by libcurl either, so the exchange keeps its own copy. The explicit
    // size lets the body contain null bytes.
    t.body_storage() = *request.body;
    set(easy, CURLOPT_POSTFIELDS, t.body_storage().data());
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_storage().size()));
    // Here the missing value is intended: it removes the Expect header, so the body does not wait
    // for an interim answer.
    t.header_list() = curl_slist_append(t.header_list(), "Expect:");
    // Setting post fields already implies POST; for PUT and others only the method word is
    // changed.
    if (request.method != "POST") set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Set after the last append, because the list's head is null until the first one.
  if (t.header_list() != nullptr) set(easy, CURLOPT_HTTPHEADER, t.header_list());
  // User name and password go in separately, so a colon in the user name is not taken for the
  // separator.
  if (request.basic_auth) {
    set(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(easy, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    set(easy, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
  if (!route.proxy) t.peer_guard() = request.allow_peer;

  set(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  set(easy, CURLOPT_HEADERDATA, &t);
  set(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
  set(easy, CURLOPT_WRITEDATA, &t);
  set(easy, CURLOPT_PREREQFUNCTION, &Exchange::on_prereq);
  set(easy, CURLOPT_PREREQDATA, &t);
  return {};
}

}  // namespace

// ---- HttpResponse ----

HttpResponse::HttpResponse(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
// Leaves the source without an exchange. Its destructor then does nothing, but its accessors and
// reads must no longer be called, as they do not check for null.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  // Without this check a self-move would abort the transfer it is meant to keep. Otherwise the old
  // transfer is ended before its pointer is replaced.
  if (this != &other) {
    if (exchange_) exchange_->abort(cancelled_error());
    exchange_ = std::move(other.exchange_);
    chunk_ = std::move(other.chunk_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (exchange_) exchange_->abort(cancelled_error());
}

int HttpResponse::status() const { return exchange_->status(); }
const std::vector<Header>& HttpResponse::headers() const { return exchange_->headers(); }
const std::string& HttpResponse::effective_url() const { return exchange_->effective_url(); }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  const Header* found = find_header(exchange_->headers(), name);
  if (!found) return std::nullopt;
  // Points into the exchange's headers, so the view must not outlive the response.
  return std::string_view(found->value);
}

asio::awaitable<proto::Result<std::string_view>> HttpResponse::read_chunk(const CancellationToken& token) {
  // Every read reuses `chunk_`, which is why a view from the previous read goes stale.
  auto r = co_await exchange_->read_into(chunk_, token);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::string_view(chunk_.data(), chunk_.size());
}

asio::awaitable<proto::Result<std::string>> HttpResponse::read_all(const CancellationToken& token,
                                                                  std::size_t limit) {
  std::string all;
  for (;;) {
    auto chunk = co_await read_chunk(token);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return all;
    // Checked before appending, so the text never grows past `limit`. With a limit of 10 and 8
    // bytes held, 2 more pass and 3 fail. The abort stops the transfer even if the caller keeps
    // the response.
    if (all.size() + chunk->size() > limit) {
      exchange_->abort(proto::EngineError::http("response too large"));
      co_return std::unexpected(proto::EngineError::http("response larger than " + std::to_string(limit) + " bytes"));
    }
    all.append(*chunk);
  }
}

// ---- HttpClient ----

HttpClient::HttpClient(ClientConfig config) : config_(std::move(config)) {}

// The request is taken by value so it survives each suspension. The client and the token are only
// referenced, so the caller must keep both alive until this completes.
asio::awaitable<proto::Result<HttpResponse>> HttpClient::send(HttpRequest request,
                                                             const CancellationToken& token) const {
  if (token.is_cancelled()) co_return std::unexpected(cancelled_error());
  auto executor = co_await asio::this_coro::executor;
  auto& service = asio::use_service<CurlService>(asio::query(executor, asio::execution::context));
  auto multi = service.next(executor);

  Route route = fixed_route(config_.proxy, request.url);
  if (config_.proxy.mode == ProxyRules::Mode::Pac && config_.proxy.pac) {
    auto answer = co_await pac_proxy_for_url(*config_.proxy.pac, request.url, token);
    // A failed lookup leaves the route direct. The token is checked again because it may have been
    // cancelled during the wait, and nothing has been started yet.
    if (answer) route.proxy = std::move(*answer);
    if (token.is_cancelled()) co_return std::unexpected(cancelled_error());
  }

  auto exchange = std::make_shared<Exchange>(multi, config_.read_timeout, request.follow_redirects, config_.timers);
  // All options must be in place before `start`; on an error the exchange is dropped without
  // having run.
  if (auto ok = configure(*exchange, config_, request, route); !ok) co_return std::unexpected(std::move(ok.error()));
  multi->adopt_sockets(*exchange);
  exchange->start();
  auto head = co_await exchange->wait_head(token);
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return HttpResponse(std::move(exchange));
}

}  // namespace orvane::core::net
