#pragma once
// An in-process HTTP or HTTPS server on 127.0.0.1 for client, probe and transfer tests. It listens
// (port 0) before the constructor returns, so a test can connect at once. Its addresses:
//   /bytes?n=N          N bytes of `fixture_byte` (byte ranges honoured), Content-Length set
//   /redirect?hops=N    a 302 chain of N hops ending in "done"
//   /stall?after=N      Content-Length 1000, N bytes, then nothing until `release_stalls`
//   /hang               no answer at all until `release_stalls`
//   /peer               the client's address as the server saw it
//   /echo               the request's headers, one "Name: value" line each
//   /status?code=N      an empty response with that status
// Every request is counted by path. Scripted paths (`script`) see the whole request and decide the
// whole answer, faults included: any status and headers, a body cut short, a stall, a slow body.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::test {

// The byte at `offset` of every /bytes body.
inline char fixture_byte(std::uint64_t offset) { return static_cast<char>((offset * 131 + 7) & 0xff); }
std::string fixture_bytes(std::uint64_t offset, std::size_t count);

class HttpServer {
 public:
  enum class Tls { Off, SelfSigned };

  explicit HttpServer(Tls tls = Tls::Off, const std::string& host = "127.0.0.1");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" or "https://…", without a trailing slash.
  std::string base_url() const;
  std::string url(const std::string& path_and_query) const { return base_url() + path_and_query; }

  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
  };
  // Answers `path` with `handler(method, request body)` instead.
  void handle(const std::string& path, std::function<Reply(const std::string& method, const std::string& body)> handler);
  void serve(const std::string& path, std::string body, std::string content_type = "text/plain");

  struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> params;
    // The first header of that name (any letter case), and how many there are.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
  };
  struct Response {
    int status = 200;
    // Sent as given (several of one name allowed); Content-Length is the server's.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Content-Length announces the whole body, but only this many bytes go out before the
    // connection closes (or stalls, with `stall`).
    std::optional<std::size_t> cut_after;
    bool stall = false;    // after `cut_after` bytes, nothing more until `release_stalls`
    bool chunked = false;  // no Content-Length at all
    bool hang = false;     // not even the status line until `release_stalls`
    // Bytes per second the body goes out at, in small pieces (0: as fast as the socket takes it),
    // so that a transfer is still under way when the test acts on it.
    std::uint64_t rate = 0;
    // Called once, just before the last bytes of the body go out (or when the connection ends
    // first), so that a script can count the answers in progress: the count drops before the
    // client can see the end and open its next request.
    std::function<void()> on_end;
  };
  using Script = std::function<Response(const Request&)>;
  // Answers `path` (any method) through `script`; requests are kept for `requests`. The connection
  // closes after each scripted answer, so no idle connection outlives a test.
  void script(const std::string& path, Script script);
  std::vector<Request> requests(const std::string& path) const;

  // A file as a range-capable server sends it: 206 with Content-Range for one satisfiable
  // "bytes=a-b" or "bytes=a-", 416 with "bytes */N" for one past the end, else 200 with all of it.
  static Response file_reply(const Request& request, std::string_view content);

  std::size_t hits(const std::string& path) const;
  // Connections the server has taken so far, whether or not a request came on them.
  std::size_t connections() const;
  // The certificate of a TLS server (PEM), for a client that is to trust it; empty without TLS.
  std::filesystem::path cert_file() const;
  // Lets every stalled and hanging answer end (the connection closes).
  void release_stalls();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A self-signed certificate for 127.0.0.1 and "localhost", written as PEM files.
struct SelfSignedCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};
SelfSignedCert make_self_signed_cert(const std::filesystem::path& dir);

}  // namespace orvane::test
