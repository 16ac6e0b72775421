#pragma once
// A real nginx on 127.0.0.1 serving files from a folder of its own, each connection held to a rate
// (`limit_rate`), ready (accepting connections) when the constructor returns. Every request it
// answers is written to its access log, which `requests` reads.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/engine_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {

class Nginx {
 public:
  // `rate` in nginx's syntax ("512k"); "0" for none. `server` is added to the server block as
  // written (locations, types, redirects).
  explicit Nginx(std::string_view rate = "0", std::string_view server = "");

  // One answered request as the access log has it.
  struct Logged {
    double at = 0;  // seconds since 1970, to the millisecond
    std::string method;
    std::string uri;  // path and query as requested
    int status = 0;
  };
  std::vector<Logged> requests() const;
  int port() const { return port_; }

  // Writes a file to serve at "/name".
  void put(const std::string& name, std::string_view content);
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string output() const { return process_ ? process_->output() : std::string(); }

 private:
  TempDir dir_{"orvane-nginx-"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvane::test
