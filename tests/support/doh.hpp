#pragma once
// A minimal DNS-over-HTTPS resolver on 127.0.0.1 for tests: A records for the names it is given,
// NXDOMAIN otherwise, counting the queries it answered.
//   DohResolver resolver({{"files.orvane-test", {127, 0, 0, 2}}});
//   core::net::set_doh_url_for_testing(resolver.url());   // or ORVANE_TEST_DOH_URL for an engine

#include <array>
#include <atomic>
#include <map>
#include <string>

#include "tests/support/http_server.hpp"

namespace orvane::test {

using DohNames = std::map<std::string, std::array<unsigned char, 4>>;

// The answer to one query in DNS wire format.
inline std::string dns_answer(const std::string& query, const DohNames& names) {
  if (query.size() < 12) return {};
  std::size_t at = 12;
  std::string name;
  while (at < query.size() && query[at] != 0) {
    const auto len = static_cast<unsigned char>(query[at]);
    if (!name.empty()) name += '.';
    name += query.substr(at + 1, len);
    at += 1 + len;
  }
  const std::size_t question_end = at + 5;
  if (question_end > query.size()) return {};
  const int qtype = (static_cast<unsigned char>(query[at + 1]) << 8) | static_cast<unsigned char>(query[at + 2]);
  auto it = names.find(name);
  const bool answer = it != names.end() && qtype == 1;
  std::string out = query.substr(0, 2);
  out += static_cast<char>(0x81);
  out += static_cast<char>(it == names.end() ? 0x83 : 0x80);
  out += std::string("\0\1\0", 3) + static_cast<char>(answer ? 1 : 0) + std::string("\0\0\0\0", 4);
  out += query.substr(12, question_end - 12);
  if (answer) {
    out += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4", 12);
    for (auto b : it->second) out += static_cast<char>(b);
  }
  return out;
}

class DohResolver {
 public:
  explicit DohResolver(DohNames names) : names_(std::move(names)) {
    server_.handle("/dns-query", [this](const std::string&, const std::string& body) {
      queries_.fetch_add(1);
      return HttpServer::Reply{200, dns_answer(body, names_), "application/dns-message"};
    });
  }
  std::string url() const { return server_.url("/dns-query"); }
  int queries() const { return queries_.load(); }

 private:
  DohNames names_;
  std::atomic<int> queries_{0};
  HttpServer server_{HttpServer::Tls::SelfSigned};
};

}  // namespace orvane::test
