/*
 * Walks pages from the start URL through a queue, collects file links in the job's state, then
 * filters those files by host and size. `visit` checks, paces and fetches one page, and
 * `take_link` sends each new link back to the queue or to the job's file list. Page visits run
 * strictly one after another, so the queue and the seen-sets need no lock. The HEAD requests at
 * the end run as separate tasks that share one `Heads` block under its mutex. A stop ends the page
 * loop early, but the closing phase still runs and marks the job done.
 */
#include "core/grabber/crawl.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

#include <re2/re2.h>

#include "base/unicode.hpp"
#include "async/spawn.hpp"
#include "async/waiters.hpp"
#include "core/grabber/body.hpp"
#include "core/grabber/robots.hpp"
#include "core/names/filename.hpp"
#include "core/net/private_address.hpp"

namespace orvane::core::grabber {
namespace {

namespace asio = boost::asio;
using Clock = Timers::Clock;

// `depth` counts links followed from the start page, which has 0.
struct QueuedPage {
  base::Url url;
  std::uint8_t depth = 0;
};

// The private-address guard of one job: the host check before a fetch and the check of every
// connected peer, both off for a local start, both letting the test seed's own origin through.
class Guard {
 public:
  // Initialisers run in declaration order, so `own_` must stay declared before `hosts_`, which is
  // built from it. Without an address from `host_ip`, `peer_check` exempts no peer.
  explicit Guard(const CrawlInputs& in)
      : off_(in.start_is_local),
        exempt_origin_(in.exempt_origin),
        own_(net::own_addresses()),
        hosts_(std::make_shared<net::SystemResolver>(in.host->blocking()), own_) {
    if (exempt_origin_) {
      exempt_ip_ = net::host_ip(in.start.hostname());
      exempt_port_ = in.start.port_or_default();
    }
  }

  asio::awaitable<bool> refuses(const base::Url& url) {
    // Both cases are settled before any name lookup.
    if (off_ || exempt(url)) co_return false;
    co_return co_await hosts_.host_resolves_private(url);
  }

  std::function<bool(std::string_view, int)> peer_check() const {
    if (off_) return {};
    // Captures copies, not `this`, because the check is handed to requests and to workers that can
    // outlive the guard.
    return [own = own_, ip = exempt_ip_, port = exempt_port_](std::string_view peer, int peer_port) {
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address(std::string(peer), ec);
      // A peer address that can't be parsed is refused.
      if (ec) return false;
      // Address and port must both match; another port on the exempt address still gets the
      // private-address test.
      if (ip && address == *ip && peer_port == port) return true;
      return !net::is_private_address(address, own);
    };
  }

 private:
  bool exempt(const base::Url& url) const { return exempt_origin_ && url.origin() == *exempt_origin_; }

  bool off_;
  std::optional<std::string> exempt_origin_;
  std::optional<net::IpAddress> exempt_ip_;
  int exempt_port_ = 0;
  std::vector<net::IpAddress> own_;
  net::PrivateHostCheck hosts_;
};

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

bool is_html_page(const net::HttpResponse& response) {
  if (response.status() < 200 || response.status() > 299) return false;
  auto type = response.header("content-type");
  // A substring match, so "text/html; charset=utf-8" and "application/xhtml+xml" both count.
  return type && visible_ascii(*type) && type->find("html") != std::string_view::npos;
}

// Digits (one leading "+" allowed) that fit 64 bits.
std::optional<std::uint64_t> content_length(const net::HttpResponse& response) {
  auto value = response.header("content-length");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With n =
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes; for 6 the bound
    // drops to 1844674407370955160 and the value is rejected.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

class Crawl {
 public:
  // `in_` must be declared first and `guard_` before `robots_`, since each initialiser reads the
  // earlier ones. The page budget is clamped: 0 becomes 1, and 50000 becomes 10000.
  explicit Crawl(CrawlInputs in)
      : in_(std::move(in)),
        guard_(in_),
        robots_([host = in_.host] { return host->http_client(); }, guard_.peer_check(), in_.job->cancel()),
        budget_(std::clamp<std::uint32_t>(in_.config.max_pages, 1, kMaxPages)) {
    // `classify_` points into `in_`, so a `Crawl` must not be copied or moved once built.
    classify_.start = &in_.start;
    classify_.start_is_local = in_.start_is_local;
    classify_.wanted = &in_.wanted;
    classify_.include = in_.include;
    classify_.exclude = in_.exclude;
    classify_.same_domain = in_.config.same_domain;
    classify_.job_depth = in_.config.depth;
    classify_.exempt_origin = in_.exempt_origin;
  }

  asio::awaitable<void> run() {
    queue_.push_back({in_.start, 0});
    // Marked at once, so a link back to the start page isn't queued again.
    visited_.insert(in_.start.href());
    while (!queue_.empty()) {
      QueuedPage page = std::move(queue_.front());
      queue_.pop_front();
      if (cancel().is_cancelled()) break;
      // `pages` grows only after a successful fetch, so refused, disallowed and failed pages use
      // up none of the budget.
      if (in_.job->with_state([&](auto& s) { return s.pages >= budget_; })) break;
      if (!co_await visit(page)) break;
    }
    co_await finish();
  }

 private:
  const CancellationToken& cancel() const { return in_.job->cancel(); }

  // False when the job was stopped during the wait.
  asio::awaitable<bool> visit(const QueuedPage& page) {
    // The guard comes first, so no request at all (robots.txt included) goes to a private host.
    if (co_await guard_.refuses(page.url)) co_return true;
    std::chrono::nanoseconds delay{0};
    if (in_.config.respect_robots) {
      const auto answer = co_await robots_.check(page.url);
      if (!answer.allowed) co_return true;
      delay = answer.crawl_delay;
    }
    if (!first_page_) {
      // The longer delay wins: 500 ms configured against a crawl delay of 2 s waits 2 s. Pages
      // skipped above never reach this wait.
      const auto wait = std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(in_.config.delay_ms), delay);
      auto& timers = in_.host->timers();
      if (!co_await timers.sleep_until(timers.now() + std::chrono::duration_cast<Clock::duration>(wait), cancel())) {
        co_return false;
      }
    }
    // Cleared before the fetch, so a failed first request still makes the next one wait.
    first_page_ = false;
    auto text = co_await fetch_page(page.url);
    if (!text) co_return true;
    in_.job->with_state([](auto& s) { ++s.pages; });
    for (const auto& link : extract_links(*text, page.url)) take_link(link, page);
    in_.job->emit_progress(false);
    co_return true;
  }

  asio::awaitable<std::optional<std::string>> fetch_page(const base::Url& url) {
    net::HttpRequest request;
    request.url = url.href();
    // The host check in `visit` does its own lookup; this one tests the address actually connected
    // to, which may differ by then.
    request.allow_peer = guard_.peer_check();
    // Credentials only to the start's own origin: same scheme, host and port.
    if (in_.config.username && url.origin() == in_.start.origin()) {
      request.basic_auth.emplace(*in_.config.username, in_.config.password.value_or(""));
    }
    auto client = in_.host->http_client();
    auto response = co_await client->send(std::move(request), cancel());
    if (!response || !is_html_page(*response)) co_return std::nullopt;
    // A body cut short by the limit, a read error or a stop is still parsed and counted as a page.
    const std::string body = co_await read_body(*response, cancel(), kPageLimit);
    co_return base::to_valid_utf8(body);
  }

  void take_link(const base::Url& link, const QueuedPage& page) {
    auto kind = classify_link(link, classify_, page.depth);
    if (kind.kind == LinkClass::Kind::File) {
      // One entry per URL, however many pages link to it; `page` keeps the first that did.
      if (!found_.insert(link.href()).second) return;
      proto::GrabbedFile file;
      file.url = link.href();
      file.name = sanitize_filename(filename_from_url(file.url).value_or(""));
      file.ext = std::move(kind.ext);
      file.page = page.url.href();
      in_.job->with_state([&](auto& s) { s.files.push_back(std::move(file)); });
    } else if (kind.kind == LinkClass::Kind::Page) {
      // Marked when queued, not when fetched, so two pages linking to the same one queue it once.
      // The queue is first in, first out, so that first sighting also has the smallest depth.
      if (!visited_.insert(link.href()).second) return;
      queue_.push_back({link, static_cast<std::uint8_t>(page.depth + 1)});
    }
  }

  asio::awaitable<void> finish() {
    // Private hosts go first, so no HEAD request is spent on them. `done` is set last, when the
    // list is already filtered.
    co_await drop_private_files();
    auto sizes = co_await head_sizes();
    in_.job->with_state([&](auto& s) { apply_sizes(s.files, sizes); });
    in_.job->with_state([](auto& s) { s.done = true; });
    in_.job->emit_progress(true);
  }

  asio::awaitable<void> drop_private_files() {
    // For a local start the guard refuses nothing, so there is nothing to look up.
    if (in_.start_is_local) co_return;
    // Works on a copy of the URLs, because the lookups below suspend and the state callback is a
    // plain function that can't.
    auto urls = in_.job->with_state([](auto& s) {
      std::vector<std::string> out;
      for (const auto& f : s.files) out.push_back(f.url);
      return out;
    });
    std::unordered_set<std::string> refused;
    for (const auto& text : urls) {
      auto url = base::Url::parse(text);
      // A URL that doesn't parse is not refused, so its file stays.
      if (url && co_await guard_.refuses(*url)) refused.insert(text);
    }
    if (refused.empty()) co_return;
    in_.job->with_state([&](auto& s) {
      std::erase_if(s.files, [&](const proto::GrabbedFile& f) { return refused.contains(f.url); });
    });
  }

  // What the HEAD requests of the end phase share; the workers hold it past the crawl's wait.
  struct Heads {
    std::vector<std::string> urls;
    std::size_t next = 0;
    // Guards `next` and `sizes`; `urls` is filled before the first worker starts and only read
    // afterwards.
    std::mutex mu;
    std::map<std::string, std::uint64_t> sizes;
    WorkCount running;
  };

  asio::awaitable<std::map<std::string, std::uint64_t>> head_sizes() {
    auto heads = std::make_shared<Heads>();
    heads->urls = in_.job->with_state([](auto& s) {
      std::vector<std::string> out;
      for (const auto& f : s.files) out.push_back(f.url);
      return out;
    });
    // After a stop no request is sent, and files are left without a size.
    if (heads->urls.empty() || cancel().is_cancelled()) co_return std::map<std::string, std::uint64_t>{};
    auto client = in_.host->http_client();
    // Three files get three workers; twenty get eight, which share the list.
    const std::size_t workers = std::min(kHeadsInFlight, heads->urls.size());
    for (std::size_t i = 0; i < workers; ++i) {
      // Counted before the spawn; otherwise the wait below could see zero before a worker has
      // begun.
      heads->running.add();
      spawn_detached(in_.host->executor(), head_worker(heads, client, guard_.peer_check(), cancel()),
                     "grabber sizes");
    }
    auto& timers = in_.host->timers();
    // Waits without the job's token: on a stop the workers see it themselves and finish, which
    // ends the wait.
    co_await heads->running.wait_zero(timers, timers.now() + std::chrono::hours(24), CancellationToken());
    // Still needed after the wait, since workers may be running if the time bound ended it.
    std::lock_guard lock(heads->mu);
    co_return std::move(heads->sizes);
  }

  // Static and with parameters by value: the coroutine frame owns all it uses, so a worker doesn't
  // depend on the `Crawl` still existing.
  static asio::awaitable<void> head_worker(std::shared_ptr<Heads> heads, net::SharedHttpClient client,
                                           std::function<bool(std::string_view, int)> guard,
                                           CancellationToken cancel) {
    // Counts the worker out on every exit, exceptions included; a missed count would hold
    // `head_sizes` until its time bound.
    struct Done {
      WorkCount& count;
      ~Done() { count.done(); }
    } done{heads->running};
    for (;;) {
      std::string url;
      {
        std::lock_guard lock(heads->mu);
        if (heads->next == heads->urls.size()) co_return;
        url = heads->urls[heads->next++];
      }
      if (cancel.is_cancelled()) co_return;
      net::HttpRequest request;
      request.url = url;
      request.method = "HEAD";
      request.allow_peer = guard;
      auto response = co_await client->send(std::move(request), cancel);
      // A failed or non-2xx answer only leaves this file's size unknown.
      if (!response || response->status() < 200 || response->status() > 299) continue;
      if (auto size = content_length(*response)) {
        std::lock_guard lock(heads->mu);
        heads->sizes.emplace(url, *size);
      }
    }
  }

  // Files of unknown size skip both the bounds and the repeat test and stay. The bounds are
  // inclusive: with a minimum of 1000, 999 is dropped and 1000 kept.
  void apply_sizes(std::vector<proto::GrabbedFile>& files, const std::map<std::string, std::uint64_t>& sizes) const {
    std::set<std::pair<std::string, std::uint64_t>> kept;
    std::erase_if(files, [&](proto::GrabbedFile& f) {
      auto it = sizes.find(f.url);
      f.size = it == sizes.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
      if (!f.size) return false;
      if (in_.config.min_size && *f.size < *in_.config.min_size) return true;
      if (in_.config.max_size && *f.size > *in_.config.max_size) return true;
      // Same name and size counts as a repeat even under different URLs: of two "a.zip" of 500
      // bytes, the second goes.
      return !kept.emplace(f.name, *f.size).second;
    });
  }

  CrawlInputs in_;
  Guard guard_;
  RobotsCache robots_;
  ClassifyInputs classify_;
  std::uint32_t budget_;
  std::deque<QueuedPage> queue_;
  // Every page URL ever queued; entries stay after the visit, which keeps link cycles from
  // looping.
  std::unordered_set<std::string> visited_;
  std::unordered_set<std::string> found_;
  bool first_page_ = true;
};

}  // namespace

asio::awaitable<void> crawl_site(CrawlInputs in) {
  // Lives in this coroutine's frame, so its inner pointers hold while `run` is suspended.
  Crawl crawl(std::move(in));
  co_await crawl.run();
}

}  // namespace orvane::core::grabber
