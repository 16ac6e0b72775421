/*
 * Runs an httplib server on a thread of its own and decides the answers in a hook ahead of
 * httplib's routing. The hook counts the request, then tries the path's script, its registered
 * handler and the built-in addresses, in that order. A POST with a script or handler goes on to a
 * catch-all route, because its body is not read until then. One mutex guards the maps and the
 * release flag, and it is dropped before a script or handler runs, so these may call the server's
 * own methods. Stalled answers block a worker thread until released, which shapes the shutdown
 * order.
 */
#include "tests/support/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tests/support/temp_dir.hpp"

namespace orvane::test {
namespace {

// A paced body goes out in pieces of this size.
constexpr std::size_t kPacePiece = 16 * 1024;

// A missing, non-numeric or too large value gives the fallback, because `stoull` throws for the
// last two. It stops at the first non-digit, so "12abc" counts as 12.
std::uint64_t number_param(const httplib::Request& req, const char* name, std::uint64_t fallback) {
  if (!req.has_param(name)) return fallback;
  try {
    return std::stoull(req.get_param_value(name));
  } catch (...) {
    return fallback;
  }
}

// The four-iterator `std::equal` also returns false when the lengths differ. The casts matter
// because `tolower` is undefined for negative `char` values.
bool iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// `writer` gets the open file and returns whether it succeeded. The file is closed before that
// result is checked, so a failed write does not leave it open.
void write_pem(const std::filesystem::path& path, auto&& writer) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  const bool ok = writer(f);
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string fixture_bytes(std::uint64_t offset, std::size_t count) {
  // The pattern repeats every 256 bytes: copy whole periods.
  std::string period(256, '\0');
  // The period starts at `offset`, not at 0, so the result has the right phase for any slice:
  // offsets 0, 1 and 256 give 7, 138 and 7 again.
  for (std::size_t i = 0; i < 256; ++i) period[i] = fixture_byte(offset + i);
  std::string out;
  out.reserve(count + 256);
  while (out.size() < count) out.append(period);
  // Whole periods overshoot by up to 255 bytes, which the extra 256 reserved above leave room for.
  // A count of 300 appends 512 bytes and cuts them to 300.
  out.resize(count);
  return out;
}

SelfSignedCert make_self_signed_cert(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions such as the alternative
  // names below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts an hour in the past, so a clock slightly behind still accepts the certificate,
  // and ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject, together with signing by the certificate's own key, is what makes it
  // self-signed. `name` points into `cert` and is freed with it.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients match the host against these names, and an address needs an IP entry of its own.
  // `X509_add_ext` stores a copy, so the extension made here is still ours to free.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  SelfSignedCert files{dir / "cert.pem", dir / "key.pem"};
  write_pem(files.cert, [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
  write_pem(files.key, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

namespace {

// The server's worker pool, counting each connection it is handed.
class CountingQueue final : public httplib::TaskQueue {
 public:
  explicit CountingQueue(std::atomic<std::size_t>& count) : count_(count), pool_(CPPHTTPLIB_THREAD_POOL_COUNT) {}
  // httplib enqueues one task per accepted connection, not per request, so a kept-alive connection
  // counts once and one that never sends a request counts too.
  void enqueue(std::function<void()> fn) override {
    ++count_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }
  void on_idle() override { pool_.on_idle(); }

 private:
  std::atomic<std::size_t>& count_;
  httplib::ThreadPool pool_;
};

}  // namespace

// The server's callbacks and the accept thread hold a raw pointer to this object, so it must keep
// its address and outlive the thread. `mu` guards the maps and `released`; `connections` is atomic
// because the queue changes it without the lock.
struct HttpServer::State {
  TempDir dir{"orvane-http-"};
  std::filesystem::path cert;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  mutable std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::map<std::string, std::size_t> hits;
  std::map<std::string, std::function<Reply(const std::string&, const std::string&)>> handlers;
  std::map<std::string, Script> scripts;
  std::map<std::string, std::vector<Request>> requests;
  std::string host;
  std::atomic<std::size_t> connections{0};

  bool run_script(const httplib::Request& req, httplib::Response& res);

  // Waits until the stalls are released (or a generous test deadline passes).
  void wait_released() {
    // Waiting gives up the lock, so other requests go on, but it keeps one of the pool's workers
    // busy. The predicate makes a release that came before the wait count as well.
    std::unique_lock lock(mu);
    released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  }

  httplib::Server::HandlerResponse route(const httplib::Request& req, httplib::Response& res) {
    std::function<Reply(const std::string&, const std::string&)> handler;
    {
      std::lock_guard lock(mu);
      // The only place hits are counted: a POST that goes on to its route is not counted twice,
      // and a path that ends in 404 is counted too.
      ++hits[req.path];
      if (auto it = handlers.find(req.path); it != handlers.end()) handler = it->second;
      // The body of a POST is read after this hook: its script runs in the POST route.
      if (req.method == "POST" && scripts.contains(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    }
    if (run_script(req, res)) {
      return httplib::Server::HandlerResponse::Handled;
    } else if (handler && req.method == "POST") {
      return httplib::Server::HandlerResponse::Unhandled;  // the body is read after this hook
    } else if (handler) {
      // Only methods other than POST get here. The body has not been read at this point, so the
      // handler cannot rely on it.
      auto reply = handler(req.method, req.body);
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type);
    } else if (req.path == "/bytes") {
      // Made as it is sent: the head goes out at once, whatever the size.
      const auto n = number_param(req, "n", 0);
      res.set_content_provider(n, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // httplib asks again from the new offset until `n` bytes are out,
                                 // so memory stays bounded: 600000 bytes go out as 262144, 262144
                                 // and 75712.
                                 const auto part = fixture_bytes(offset, std::min<std::size_t>(length, 256 * 1024));
                                 return sink.write(part.data(), part.size());
                               });
    } else if (req.path == "/redirect") {
      const auto hops = number_param(req, "hops", 0);
      if (hops == 0) {
        res.set_content("done", "text/plain");
      } else {
        // Each hop asks for one fewer: hops=2 leads to hops=1, then hops=0, so the client sees two
        // 302 answers before "done".
        res.set_redirect("/redirect?hops=" + std::to_string(hops - 1), 302);
      }
    } else if (req.path == "/stall") {
      const auto after = number_param(req, "after", 0);
      res.set_content_provider(1000, "application/octet-stream",
                               [this, after](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < after) {
                                   const auto part = fixture_bytes(offset, after - offset);
                                   return sink.write(part.data(), part.size());
                                 }
                                 // With after=100 the first call sends bytes 0 to 99 and the next
                                 // one, at offset 100, waits here. Returning false then makes
                                 // httplib drop the connection short of the announced 1000 bytes.
                                 wait_released();
                                 return false;
                               });
    } else if (req.path == "/hang") {
      wait_released();
      res.status = 204;
    } else if (req.path == "/peer") {
      res.set_content(req.remote_addr, "text/plain");
    } else if (req.path == "/echo") {
      std::string lines;
      for (const auto& [name, value] : req.headers) {
        // httplib adds these four entries itself; the client did not send them.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        lines += name + ": " + value + "\n";
      }
      res.set_content(lines, "text/plain");
    } else if (req.path == "/status") {
      res.status = static_cast<int>(number_param(req, "code", 200));
    } else {
      res.status = 404;
    }
    return httplib::Server::HandlerResponse::Handled;
  }
};

// Returns false, with nothing recorded or changed, when the path has no script, so the caller can
// go on to its other answers. Called from the hook and, for POST, from the route once the body is
// there.
bool HttpServer::State::run_script(const httplib::Request& req, httplib::Response& res) {
  Script script;
  {
    std::lock_guard lock(mu);
    auto it = scripts.find(req.path);
    if (it == scripts.end()) return false;
    script = it->second;
  }
  // httplib would cut the answer to the asked range itself: the script decides instead.
  const_cast<httplib::Request&>(req).ranges.clear();
  Request request{req.method, req.path, req.body, {}, {}};
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    request.headers.emplace_back(name, value);
  }
  // `emplace` keeps the first value of a parameter given several times.
  for (const auto& [name, value] : req.params) request.params.emplace(name, value);
  {
    std::lock_guard lock(mu);
    // Recorded before the script runs, so a test can see the request while its answer hangs, and a
    // script that calls `requests` finds its own among them.
    requests[req.path].push_back(request);
  }
  // Shared, because httplib calls the content providers below after this function has returned and
  // they still read the body.
  auto reply = std::make_shared<Response>(script(request));
  if (reply->hang) wait_released();
  res.status = reply->status;
  res.set_header("Connection", "close");
  std::string content_type;
  for (const auto& [name, value] : reply->headers) {
    // Held back from the other headers because the content providers take the type as an argument
    // and set the header themselves; passing it twice would send it twice.
    if (iequal(name, "Content-Type")) {
      content_type = value;
    } else {
      res.set_header(name, value);
    }
  }
  if (reply->chunked) {
    // The first call sends the whole body as one chunk; the next finds the offset at its end and
    // writes the closing chunk. This branch comes first, so `cut_after`, `stall`, `rate` and
    // `on_end` have no effect on a chunked answer.
    res.set_chunked_content_provider(content_type, [reply](std::size_t offset, httplib::DataSink& sink) {
      if (offset < reply->body.size()) return sink.write(reply->body.data() + offset, reply->body.size() - offset);
      sink.done();
      return true;
    });
  } else if (reply->cut_after || reply->stall || reply->rate > 0 || reply->on_end) {
    // Without `cut_after`, or with one beyond the body, the cut is the body's size.
    const std::size_t cut = std::min(reply->cut_after.value_or(reply->body.size()), reply->body.size());
    // `end` can be called both before the last write and when httplib releases the provider, and
    // the flag lets `on_end` run only once. It is shared because lambdas are copied and a
    // `once_flag` cannot be.
    auto ended = std::make_shared<std::once_flag>();
    auto end = [reply, ended] {
      if (reply->on_end) std::call_once(*ended, reply->on_end);
    };
    res.set_content_provider(reply->body.size(), content_type,
                             [this, reply, cut, end](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < cut) {
                                 const std::size_t n = reply->rate == 0 ? cut - offset : std::min(cut - offset, kPacePiece);
                                 // Compared with the full size, not the cut: a shortened body
                                 // never matches, and its `on_end` waits for the release callback.
                                 if (offset + n == reply->body.size()) end();
                                 if (reply->rate == 0) return sink.write(reply->body.data() + offset, n);
                                 if (!sink.write(reply->body.data() + offset, n)) return false;
                                 // Sleeps for the time the piece should take at the given rate:
                                 // 16384 bytes at 65536 per second is 250000 microseconds.
                                 std::this_thread::sleep_for(std::chrono::microseconds(n * 1'000'000 / reply->rate));
                                 return true;
                               }
                               // Reached only when the cut is below the body's size, since httplib
                               // stops asking once the announced length is out. A stall therefore
                               // needs a `cut_after` short of the end.
                               if (reply->stall) wait_released();
                               return false;
                             },
                             [end](bool) { end(); });
  } else {
    if (!content_type.empty()) res.set_header("Content-Type", content_type);
    res.body = reply->body;
  }
  return true;
}

HttpServer::HttpServer(Tls tls, const std::string& host) : state_(std::make_unique<State>()) {
  state_->host = host;
  if (tls == Tls::SelfSigned) {
    const auto files = make_self_signed_cert(state_->dir.path());
    state_->cert = files.cert;
    state_->server = std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str());
    state_->tls = true;
  } else {
    state_->server = std::make_unique<httplib::Server>();
  }
  auto* s = state_.get();
  // httplib takes ownership of the queue returned here.
  state_->server->new_task_queue = [s] { return new CountingQueue(s->connections); };
  state_->server->set_pre_routing_handler(
      [s](const httplib::Request& req, httplib::Response& res) { return s->route(req, res); });
  // Gets the POST requests the hook left unhandled, now with their body. Script and handler are
  // looked up again, so one replaced in between is used in its newer form.
  state_->server->Post("/.*", [s](const httplib::Request& req, httplib::Response& res) {
    if (s->run_script(req, res)) return;
    std::function<Reply(const std::string&, const std::string&)> handler;
    {
      std::lock_guard lock(s->mu);
      if (auto it = s->handlers.find(req.path); it != s->handlers.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      return;
    }
    auto reply = handler(req.method, req.body);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  });
  // The system picks a free port, so several servers can run at once; a result of zero or less
  // means the bind failed.
  state_->port = state_->server->bind_to_any_port(host);
  if (state_->port <= 0) throw std::runtime_error("the test server cannot listen");
  // Listening already: connections wait in the backlog until the accept loop runs.
  state_->thread = std::thread([s] { s->server->listen_after_bind(); });
  // Until the accept loop runs, `stop` would not end it.
  while (!state_->server->is_running()) std::this_thread::yield();
}

// The order matters: ending the accept loop waits for the workers, and one still in a stall would
// hold that up until its deadline. The thread must be joined before `state_` goes, as it uses it.
HttpServer::~HttpServer() {
  release_stalls();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int HttpServer::port() const { return state_->port; }

std::string HttpServer::base_url() const {
  return std::string(state_->tls ? "https" : "http") + "://" + state_->host + ":" + std::to_string(state_->port);
}

std::size_t HttpServer::hits(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->hits.find(path);
  return it == state_->hits.end() ? 0 : it->second;
}

std::size_t HttpServer::connections() const { return state_->connections.load(); }

std::filesystem::path HttpServer::cert_file() const { return state_->cert; }

// A later call for the same path replaces the earlier handler, also while the server runs. A
// built-in address such as /bytes can be taken over this way.
void HttpServer::handle(const std::string& path,
                        std::function<Reply(const std::string& method, const std::string& body)> handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[path] = std::move(handler);
}

void HttpServer::serve(const std::string& path, std::string body, std::string content_type) {
  handle(path, [body = std::move(body), type = std::move(content_type)](const std::string&, const std::string&) {
    return Reply{200, body, type};
  });
}

void HttpServer::script(const std::string& path, Script script) {
  std::lock_guard lock(state_->mu);
  state_->scripts[path] = std::move(script);
}

// Returns a copy that later requests do not change. Only scripted paths are recorded; others give
// an empty list.
std::vector<HttpServer::Request> HttpServer::requests(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->requests.find(path);
  return it == state_->requests.end() ? std::vector<Request>{} : it->second;
}

std::optional<std::string> HttpServer::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t HttpServer::Request::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers) n += iequal(key, name) ? 1 : 0;
  return n;
}

HttpServer::Response HttpServer::file_reply(const Request& request, std::string_view content) {
  Response reply;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  const auto range = request.header("Range");
  const std::string_view prefix = "bytes=";
  if (range && range->starts_with(prefix) && range->find(',') == std::string::npos) {
    const std::string spec = range->substr(prefix.size());
    const auto dash = spec.find('-');
    // A dash at position 0 is a suffix range such as "bytes=-500"; like a list of ranges, it gets
    // the whole content with status 200.
    if (dash != std::string::npos && dash > 0) {
      const std::uint64_t size = content.size();
      const std::uint64_t start = std::stoull(spec.substr(0, dash));
      std::uint64_t end = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
      // Checked before `end` is used: with empty content `size - 1` wraps around, but every start
      // is then past the end and returns here.
      if (start >= size) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return reply;
      }
      end = std::min(end, size - 1);
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                      std::to_string(size));
      // Both ends are inclusive, hence the 1. For 1000 bytes, "bytes=900-2000" is clamped to
      // 900-999 and sends 100 bytes.
      reply.body = std::string(content.substr(start, end - start + 1));
      return reply;
    }
  }
  reply.body = std::string(content);
  return reply;
}

// The flag is set under the lock so that a worker about to wait cannot miss it. It is never reset:
// stalls that begin later end at once.
void HttpServer::release_stalls() {
  {
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->released_cv.notify_all();
}

}  // namespace orvane::test
