#pragma once
// A stream job for tests: the client, a download job with its retry limit, virtual timers that
// record their waits, and the live counters.

#include <memory>
#include <string>

#include "core/streams/request.hpp"
#include "tests/core/transfer/fixture.hpp"

namespace orvane::test {

struct StreamJobFixture {
  explicit StreamJobFixture(std::string url = "http://127.0.0.1/", std::uint32_t max_retries = 20) {
    auto download = std::make_shared<core::DownloadJob>();
    download->url = std::move(url);
    download->max_retries = max_retries;
    job_ = download;
    stream.client = make_client();
    stream.job = download;
    stream.progress = std::make_shared<core::TaskProgress>();
    stream.timers = timers;
  }
  core::DownloadJob& job() { return *job_; }

  std::shared_ptr<RecordingTimers> timers = std::make_shared<RecordingTimers>();
  core::streams::StreamJob stream;

 private:
  std::shared_ptr<core::DownloadJob> job_;
};

// `body` at `path` as a range-capable server sends it; the connection closes after each answer.
inline void serve_file(HttpServer& server, const std::string& path, std::string body) {
  server.script(path, [body = std::move(body)](const HttpServer::Request& req) {
    return HttpServer::file_reply(req, body);
  });
}

}  // namespace orvane::test
