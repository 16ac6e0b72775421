#pragma once
// A folder served over HTTP on 127.0.0.1 as it is at each request, for streams that a packager is
// still writing and for tests that hold some answers back.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/engine_process.hpp"
#include "tests/support/http_server.hpp"

namespace orvane::test {

// Serves the files under a folder, read at each request (so a folder that ffmpeg still writes is
// served as it is then). While `hold` says so for a path, its answer hangs until released.
class FolderServer {
 public:
  explicit FolderServer(std::filesystem::path root) : root_(std::move(root)) {}

  // Every file there now, plus `extra` names that may appear later.
  void serve(const std::vector<std::string>& extra = {}) {
    std::set<std::string> names(extra.begin(), extra.end());
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) names.insert(std::filesystem::relative(e.path(), root_).generic_string());
    }
    for (const auto& name : names) {
      server.script("/" + name, [this, name](const HttpServer::Request& r) {
        HttpServer::Response reply;
        std::ifstream in(root_ / name, std::ios::binary);
        if (!in) {
          reply.status = 404;
          return reply;
        }
        reply = HttpServer::file_reply(r, std::string(std::istreambuf_iterator<char>(in), {}));
        reply.rate = rate;
        if (hold && hold(name)) reply.hang = true;
        return reply;
      });
    }
  }
  std::string url(const std::string& name) const { return server.url("/" + name); }
  std::size_t hits(const std::string& name) const { return server.hits("/" + name); }

  HttpServer server;
  std::function<bool(const std::string&)> hold;  // set before serving
  std::uint64_t rate = 0;

 private:
  std::filesystem::path root_;
};

// A live HLS packager writing into `folder`: real time, 1 s segments, a window of five, no end list
// while it runs; it ends with the returned process.
inline std::unique_ptr<ChildProcess> start_live_packager(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return std::make_unique<ChildProcess>(
      "/bin/sh",
      std::vector<std::string>{"-c", "cd \"$0\" && exec ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc=size=160x120:rate=10 "
                               "-c:v libx264 -preset ultrafast -g 10 -f hls -hls_time 1 -hls_list_size 5 "
                               "-hls_segment_filename 'seg%d.ts' index.m3u8",
                               folder.string()},
      std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH"))});
}

// The names such a packager writes in a few minutes, to serve before they exist.
inline std::vector<std::string> live_packager_names() {
  std::vector<std::string> names = {"index.m3u8"};
  for (int i = 0; i < 300; ++i) names.push_back("seg" + std::to_string(i) + ".ts");
  return names;
}

}  // namespace orvane::test
