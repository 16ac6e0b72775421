/*
 * Finds the proxy for a URL by running a proxy auto-configuration script in a child process. A
 * lookup first tries the answer cached for the host, then gets the script, which is downloaded
 * once and kept, and evaluates it on the cache's one-worker pool. The first entry of the script's
 * answer becomes the proxy target, and a failure at any step means a direct connection. One mutex
 * guards the cached answers, the script and the evaluation count; it is released before every
 * suspension and before the child is started.
 */
#include "core/net/pac.hpp"

#include <poll.h>
#include <unistd.h>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "core/net/proxy.hpp"
#include "platform/child_process.hpp"
#include "platform/spawn_detached.hpp"

namespace orvane::core::net {
namespace {

namespace asio = boost::asio;

std::string unbracketed(std::string_view host) {
  // The size test keeps front() and back() off an empty host. "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace

std::optional<std::string> first_pac_proxy(std::string_view answer) {
  const auto end = answer.find(';');
  // Without a semicolon, find gives npos and substr takes the whole answer.
  std::string_view entry = answer.substr(0, end);
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
  const auto space = entry.find_first_of(" \t");
  if (space == std::string_view::npos) return std::nullopt;  // "DIRECT", or nothing
  // For "PROXY a:1; DIRECT" the entry is "PROXY a:1", the kind "proxy" and the address "a:1". The
  // blanks in front were trimmed first, as they would otherwise give an empty kind.
  const auto kind = base::ascii_lower(entry.substr(0, space));
  std::string_view address = entry.substr(space + 1);
  while (!address.empty() && (address.front() == ' ' || address.front() == '\t')) address.remove_prefix(1);
  if (address.empty() || (kind != "proxy" && kind != "http" && kind != "https")) return std::nullopt;
  return std::string(address);
}

std::optional<std::string> evaluate_pac(const std::string& script, const std::string& url, const std::string& host,
                                        std::chrono::milliseconds limit) {
  const auto dir = platform::own_exe_dir();
  if (!dir) return std::nullopt;
  auto input = platform::memory_file(script);
  if (!input) return std::nullopt;
  const std::string args[] = {url, host};
  auto child = platform::spawn_child(*dir / kPacProgram, args, platform::ChildOutput::Capture, input->get());
  if (!child) return std::nullopt;
  input->reset();
  child->take_stderr();  // the evaluator writes nothing there
  const platform::UniqueFd out = child->take_stdout();
  std::string answer;
  bool timed_out = false;
  // The deadline is fixed once, so a script that keeps writing small pieces cannot extend its
  // time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond, so less than 1 ms left counts as expired.
    // Stopping here also keeps a negative timeout from poll, which would take it as "wait
    // forever".
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    const auto n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() > 65536) {
      timed_out = true;  // a runaway answer is treated like a runaway script
      break;
    }
  }
  // The kill has to come before the wait, which could otherwise block on a script that never ends.
  if (timed_out) child->kill_group();
  const auto status = child->wait();
  // Output counts only with exit status 0, so text written before a crash is dropped.
  if (timed_out || !status || *status != 0) return std::nullopt;
  return answer;
}

PacCache::PacCache(std::string script_url, SharedHttpClient fetcher, Clock clock,
                   std::chrono::milliseconds evaluation_limit)
    : script_url_(std::move(script_url)),
      fetcher_(std::move(fetcher)),
      clock_(std::move(clock)),
      evaluation_limit_(evaluation_limit) {}

std::size_t PacCache::evaluations() const {
  std::lock_guard lock(mu_);
  return evaluations_;
}

asio::awaitable<std::optional<std::string>> PacCache::script(const CancellationToken& token) {
  {
    // The lock ends with this block because the fetch below suspends, and a mutex must be unlocked
    // by the thread that locked it. Two first lookups may therefore both fetch the script; the
    // later store wins.
    std::lock_guard lock(mu_);
    if (script_) co_return script_;
  }
  HttpRequest request;
  request.url = script_url_;
  auto response = co_await fetcher_->send(std::move(request), token);
  if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
  auto text = co_await response->read_all(token, kPacScriptLimit);
  if (!text) co_return std::nullopt;
  std::lock_guard lock(mu_);
  // Only a successful download is stored, so after a failure the next call fetches again.
  script_ = std::move(*text);
  co_return script_;
}

asio::awaitable<std::optional<ProxyTarget>> pac_proxy_for_url(PacCache& cache, const std::string& url,
                                                             const CancellationToken& token) {
  auto parsed = base::Url::parse(url);
  if (!parsed || parsed->hostname().empty()) co_return std::nullopt;
  const std::string host(parsed->hostname());
  {
    std::lock_guard lock(cache.mu_);
    if (auto it = cache.entries_.find(host); it != cache.entries_.end()) {
      // Age is cut to whole seconds: an entry 299.9 s old counts as 299 and is still used, one of
      // 300 s is evaluated again.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(cache.clock_() - it->second.at);
      if (age < kPacCacheAge) co_return it->second.answer;
    }
  }
  std::optional<ProxyTarget> answer;
  auto script = co_await cache.script(token);
  if (script) {
    // The cache, script and URL are captured by reference, so they must outlive the job.
    auto job = [&cache, &script, &url, bare = unbracketed(host)] {
      {
        // The job runs on a pool thread, hence the lock; it is released before the evaluation,
        // which may take seconds.
        std::lock_guard lock(cache.mu_);
        ++cache.evaluations_;
      }
      return evaluate_pac(*script, url, bare, cache.evaluation_limit_);
    };
    auto said = co_await cache.evaluator_.run(std::move(job));
    if (said) {
      if (auto proxy = first_pac_proxy(*said)) {
        const std::string address = "http://" + *proxy;
        if (base::Url::parse(address)) answer = parse_proxy_address(address);
      }
    }
  }
  if (token.is_cancelled()) co_return answer;  // not cached: the lookup did not finish
  std::lock_guard lock(cache.mu_);
  // The key is the host alone, so the answer for one URL serves the host's other URLs too. An
  // empty answer is stored as well, which keeps a failing script from being run again for that
  // host until the entry expires.
  cache.entries_.insert_or_assign(host, PacCache::Entry{cache.clock_(), answer});
  co_return answer;
}

}  // namespace orvane::core::net
