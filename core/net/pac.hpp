#pragma once
// Proxy auto-configuration: a script at `proxy.pac_url` names the proxy of each request host. The
// script is fetched with a direct client, evaluated by the program `orvane-pac` beside the running
// one (one at a time, with a time limit, so a looping or crashing script costs one direct
// connection), and each host's answer is kept for 300 s.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/blocking.hpp"
#include "async/cancel.hpp"
#include "core/net/http_client.hpp"

namespace orvane::core::net {

inline constexpr std::chrono::seconds kPacCacheAge{300};
inline constexpr std::size_t kPacScriptLimit = 1024 * 1024;
inline constexpr std::chrono::milliseconds kPacEvaluationLimit{5000};
inline constexpr std::string_view kPacProgram = "orvane-pac";

class PacCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `fetcher` gets the script (it must not itself use this cache); `clock` is monotonic.
  PacCache(std::string script_url, SharedHttpClient fetcher, Clock clock = &std::chrono::steady_clock::now,
           std::chrono::milliseconds evaluation_limit = kPacEvaluationLimit);

  const std::string& script_url() const { return script_url_; }
  // How many times a script was evaluated, for tests of the cache.
  std::size_t evaluations() const;

 private:
  friend boost::asio::awaitable<std::optional<ProxyTarget>> pac_proxy_for_url(PacCache&, const std::string&,
                                                                              const CancellationToken&);
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::optional<ProxyTarget> answer;
  };

  boost::asio::awaitable<std::optional<std::string>> script(const CancellationToken& token);

  const std::string script_url_;
  const SharedHttpClient fetcher_;
  const Clock clock_;
  const std::chrono::milliseconds evaluation_limit_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::optional<std::string> script_;
  std::size_t evaluations_ = 0;
  BlockingPool evaluator_{1};  // one evaluator process at a time
};

// The proxy for a request to `url`, or none for a direct connection (also on every failure).
boost::asio::awaitable<std::optional<ProxyTarget>> pac_proxy_for_url(PacCache& cache, const std::string& url,
                                                                    const CancellationToken& token);

// Runs FindProxyForURL(url, host) of `script` in `orvane-pac`, started from the running program's
// folder; the script's answer, or none when it fails, crashes or runs longer than `limit`. Blocks.
std::optional<std::string> evaluate_pac(const std::string& script, const std::string& url, const std::string& host,
                                        std::chrono::milliseconds limit);

// The first entry of a PAC answer ("PROXY a:1; DIRECT") as "host:port"; none for DIRECT, an empty
// answer or a kind other than PROXY, HTTP or HTTPS. Later entries (fall-backs) are ignored.
std::optional<std::string> first_pac_proxy(std::string_view answer);

}  // namespace orvane::core::net
