// The network watch: downloads that failed while the network was gone start again once their host
// resolves; and the client follows the chosen adapter's address.

#include <atomic>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/url.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/tasks.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::int64_t kLookBackMs = 86'400'000;
constexpr auto kResolveLimit = 5s;

enum class Resolution : int { Waiting, Resolved, Failed };

// Whether `host` resolves within the limit; an address literal does at once. No connection is made.
asio::awaitable<bool> host_resolves(Timers& timers, std::string host, std::uint16_t port) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code literal;
  (void)asio::ip::make_address(host, literal);
  if (!literal) co_return true;

  auto ex = co_await asio::this_coro::executor;
  auto done = timers.wakeup_at(ex, timers.now() + kResolveLimit);
  auto state = std::make_shared<std::atomic<Resolution>>(Resolution::Waiting);
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  resolver->async_resolve(host, std::to_string(port),
                          [state, done, resolver](const boost::system::error_code& ec, const auto&) {
                            auto expected = Resolution::Waiting;
                            state->compare_exchange_strong(expected, ec ? Resolution::Failed : Resolution::Resolved);
                            done->notify();
                          });
  co_await done->wait();
  auto expected = Resolution::Waiting;
  if (state->compare_exchange_strong(expected, Resolution::Failed)) resolver->cancel();
  co_return state->load() == Resolution::Resolved;
}

}  // namespace

asio::awaitable<void> run_network_watch(std::shared_ptr<ManagerCore> manager) {
  auto& m = *manager;
  const std::int64_t since = std::max<std::int64_t>(m.timers().unix_millis(), 0) - kLookBackMs;
  const auto rows = m.with_database([&](Database& db) { return read_offline_failures(db, since); });
  if (!rows) co_return;
  const auto& failed = *rows;

  std::vector<std::string> ready;
  for (const auto& [id, address] : failed) {
    auto url = base::Url::parse(address);
    if (!url || url->hostname().empty()) continue;
    const std::uint16_t port = url->port_or_default();
    if (port == 0) continue;  // no port to reach: magnet links, sftp without one
    if (co_await host_resolves(m.timers(), std::string(url->hostname()), port)) ready.push_back(id);
  }
  if (ready.empty()) co_return;
  log::info(log_target::kManager, "network is back; resuming downloads that failed offline", {log::num("count", ready.size())});
  for (const auto& id : ready) {
    auto download = m.get_download(id);
    if (!download) co_return;
    if (download->state == proto::DownloadState::Completed) continue;
    if (!m.start(id)) co_return;  // the rest wait for the next watch
  }
}

void ManagerCore::rebind_http_client(std::optional<std::string> address) {
  std::lock_guard lock(bound_interface_mutex_);
  if (address == bound_interface_) return;
  bound_interface_ = std::move(address);
  rebuild_http_client();
}

}  // namespace orvane::core
