// orvaned: the engine. Claims the user's socket, serves clients until SIGINT, SIGTERM or
// "system.shutdown", and exits 0 (also when another engine of the user already runs) or 1.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancel.hpp"
#include "async/spawn.hpp"
#include "async/waiters.hpp"
#include "core/diagnostics/crash.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/diagnostics/store.hpp"
#include "core/grabber/jobs.hpp"
#include "core/kinds/kinds.hpp"
#include "core/manager/diagnostics_host.hpp"
#include "core/manager/manager.hpp"
#include "core/paths/paths.hpp"
#include "core/plugins/patterns.hpp"
#include "core/rpc/dispatch.hpp"
#include "core/net/doh.hpp"
#include "core/torrent/make.hpp"
#include "core/transfer/runner.hpp"
#include "core/transfer/segmented.hpp"
#include "daemon/pipe_server.hpp"
#include "daemon/rest/rest_task.hpp"
#include "daemon/test_transfer.hpp"
#include "platform/allocator.hpp"
#include "platform/io_thread.hpp"
#include "platform/local_socket.hpp"
#include "platform/power.hpp"
#include "proto/pipe_name.hpp"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace orvane;

constexpr std::string_view kTarget = core::log_target::kDaemon;

// Threads that serve the clients' sockets, each running an io loop of its own: a socket's reads,
// its requests answered at once and its writes then run on one thread, where the engine's shared
// loop would wake another thread for each step. Everything else a request does runs on the
// shared loop.
class SocketLoops {
 public:
  explicit SocketLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& loop : loops_) {
      loop->thread = std::thread([&io = loop->io] {
        core::prepare_crash_stack();
        const platform::IoThreadMark mark;
        io.run();
      });
    }
  }
  SocketLoops(const SocketLoops&) = delete;
  SocketLoops& operator=(const SocketLoops&) = delete;
  ~SocketLoops() { stop(); }

  // The loop of the next client, in turn.
  asio::any_io_executor next() { return loops_[turn_++ % loops_.size()]->io.get_executor(); }

  // Ends the threads; what still waits on the loops goes when they are destroyed.
  void stop() {
    for (auto& loop : loops_) loop->io.stop();
    for (auto& loop : loops_) {
      if (loop->thread.joinable()) loop->thread.join();
    }
  }

 private:
  struct Loop {
    asio::io_context io{1};
    // A loop makes its reactor's descriptors with its first socket or timer. Made at start-up, a
    // first client that arrives when no descriptor is free waits in the backlog like any other,
    // instead of failing to make them and taking the engine down.
    asio::steady_timer reactor{io};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t turn_ = 0;  // the accept loop's alone
};

// One or two loops per four cores, at most four.
unsigned socket_loop_count() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

// The engine's shared loop: a quarter of the cores, two to four threads. More threads mostly queue on
// the database lock and wake one another for each step: on 8 cores, 500 small downloads took as long
// with 4 threads as with 2 and cost a quarter more CPU; 8 threads made 1,000 adds beside running
// probes twice as slow. Two still spread one large download's connections over two cores.
unsigned engine_loop_threads() { return std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u); }

// Clients served at once. The accept loop takes a slot before it accepts; the others wait in the
// socket's backlog until a connection ends, so a burst of connections holds at most this many
// connections' memory at a time.
constexpr std::size_t kMostClients = 256;
// After a burst (this many clients since the last time) the heap's free pages go back to the
// system once few clients are left.
constexpr std::size_t kBurstClients = 1024;
constexpr std::size_t kFewClients = 16;

class ClientSlots : public std::enable_shared_from_this<ClientSlots> {
 public:
  ClientSlots(std::weak_ptr<core::Manager> engine, core::CancellationToken engine_stop)
      : engine_(std::move(engine)), engine_stop_(std::move(engine_stop)) {}

  // Waits for a free slot and takes it; false when `stop` came first.
  asio::awaitable<bool> take(core::Timers& timers, const core::CancellationToken& stop) {
    while (!stop.is_cancelled()) {
      if (live_.load() < kMostClients) {
        ++live_;
        ++since_release_;
        co_return true;
      }
      co_await freed_.wait(timers, timers.now() + std::chrono::hours(24), stop);
    }
    co_return false;
  }

  // Any thread: a connection ended.
  void give_back() {
    const std::size_t left = --live_;
    freed_.notify();
    if (left > kFewClients || since_release_.load() < kBurstClients) return;
    if (releasing_.exchange(true)) return;
    since_release_ = 0;
    auto engine = engine_.lock();
    if (!engine || engine_stop_.is_cancelled()) {
      releasing_ = false;
      return;
    }
    // Nothing waits for it, so nothing comes back to a loop that may be gone by then.
    engine->post_in_pool([self = shared_from_this()] {
      platform::release_free_memory();
      self->releasing_ = false;
    });
  }

 private:
  std::weak_ptr<core::Manager> engine_;
  core::CancellationToken engine_stop_;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> since_release_{0};
  std::atomic<bool> releasing_{false};
  core::AutoResetSignal freed_;
};

struct Serving {
  std::shared_ptr<core::Manager> manager;
  std::shared_ptr<core::Timers> timers;  // the engine's clock
  core::CancellationToken stop;          // the engine's end
  std::shared_ptr<const daemon::PipeBackend> backend;
  stream_protocol::acceptor acceptor;
  SocketLoops& loops;
  std::string endpoint;
  std::shared_ptr<ClientSlots> slots;
  std::optional<std::string> failure;  // the error that ended the main loop
};

// One client, holding its slot until its connection ends.
asio::awaitable<void> serve_client(stream_protocol::socket socket, std::shared_ptr<const daemon::PipeBackend> backend,
                                   std::shared_ptr<ClientSlots> slots) {
  struct Slot {
    std::shared_ptr<ClientSlots> slots;
    ~Slot() { slots->give_back(); }
  } slot{std::move(slots)};
  co_await daemon::serve_pipe_connection(std::move(socket), std::move(backend));
}

// A request through the engine while it lives. Connections hold only this, so that the manager
// goes with the engine's own loop at the end and never with the socket loops after it.
asio::awaitable<core::RpcText> call_engine(std::weak_ptr<core::Manager> engine, std::string method,
                                           json::Value params) {
  auto manager = engine.lock();
  if (!manager) co_return std::unexpected(proto::RpcError{proto::kEngineErrorCode, "the engine is stopping", std::nullopt});
  co_return co_await core::dispatch_rpc_text(std::move(manager), std::move(method), std::move(params));
}

// A failed accept that is about the moment (no descriptor or memory free) leaves the client
// waiting in the backlog; accepting again a second later lets the engine ride it out.
constexpr auto kAcceptRetry = std::chrono::seconds(1);
// How long replies already made may take to be written once the engine stops.
constexpr auto kOutputWait = std::chrono::seconds(1);

asio::awaitable<void> accept_loop(Serving& s) {
  const auto& stop = s.stop;
  for (;;) {
    if (!co_await s.slots->take(*s.timers, stop)) co_return;
    // The slot taken goes back unless a connection comes to hold it. Shared: this frame may be
    // destroyed with its loop after `s` is gone.
    struct Untaken {
      std::shared_ptr<ClientSlots> slots;
      ~Untaken() {
        if (slots) slots->give_back();
      }
    } untaken{s.slots};
    boost::system::error_code ec;
    auto loop = s.loops.next();
    auto socket = co_await s.acceptor.async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
    if (stop.is_cancelled()) co_return;
    if (ec && platform::accept_error_is_temporary(ec.value())) {
      log::warn(kTarget, "accepting a client failed; trying again in 1 s", {{"error", ec.message()}});
      auto& timers = *s.timers;
      if (!co_await timers.sleep_until(timers.now() + kAcceptRetry, stop)) co_return;
      continue;
    }
    if (ec) {
      s.failure = ec.message();
      s.stop.cancel();
      co_return;
    }
    // Only our own user and root may talk to the engine; anyone else is closed without a word.
    if (!platform::peer_allowed(socket.native_handle())) continue;
    untaken.slots.reset();
    core::spawn_detached(loop, serve_client(std::move(socket), s.backend, s.slots), "connection");
  }
}

asio::awaitable<void> signal_watch(std::shared_ptr<core::Manager> manager, asio::signal_set& signals) {
  boost::system::error_code ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await manager->shutdown();
}

asio::awaitable<void> main_loop(Serving& s, asio::signal_set& signals) {
  auto executor = co_await asio::this_coro::executor;
  // An engine that can take no more clients is of no use to anyone: it ends with the reason.
  core::spawn_detached(executor, accept_loop(s), "accept loop", [&s](const std::string& error) {
    s.failure = error;
    s.stop.cancel();
  });
  core::spawn_detached(executor, signal_watch(s.manager, signals), "signal watch");
  co_await core::wait_cancelled(s.stop);
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  signals.cancel(ignored);
  // Let the replies already made (the one to "system.shutdown" among them) reach their clients, in
  // real time whatever the engine's clock.
  core::SteadyTimers clock;
  (void)co_await daemon::output_written(clock, clock.now() + kOutputWait);
}

int fail(const std::string& text) {
  log::error(kTarget, text);
  return 1;
}

int daemon_main() {
  log::init_console(log::filter_from_environment(), log::colour_from_environment());
  core::install_log_layer();

  if (auto raised = platform::raise_descriptor_limit(); !raised) {
    log::warn(kTarget, "the descriptor limit stays where it was", {{"error", raised.error().message()}});
  }

  const std::filesystem::path dir = core::data_dir();
  core::install_crash_hook(dir);
  if (auto prepared = core::prepare_data_dir(dir); !prepared) return fail(prepared.error().display());

  const std::string endpoint = proto::pipe_name();
  auto socket_path = platform::socket_path(endpoint);
  if (!socket_path) return fail(socket_path.error().message());
  auto lock = platform::InstanceLock::acquire(*socket_path);
  if (!lock) {
    if (lock.error() == std::errc::permission_denied) {
      log::info(kTarget, "orvaned is already running");
      return 0;
    }
    return fail(lock.error().message());
  }
  auto fd = platform::listen_unix(*socket_path);
  if (!fd) return fail(fd.error().message());

  auto db = core::open_database(dir / "orvane.db");
  if (!db) return fail(db.error().display());

  const unsigned threads = engine_loop_threads();
  // Before the engine's loop, so destroyed after it: its teardown may still touch a connection.
  SocketLoops socket_loops(socket_loop_count());
  asio::io_context io(static_cast<int>(threads));
  std::shared_ptr<core::Timers> timers = std::make_shared<core::SteadyTimers>();
  if (const auto scale = daemon::test_time_scale_from_environment()) {
    timers = std::make_shared<core::ScaledTimers>(*scale);
    log::warn(kTarget, "the steady clock runs faster for tests", {{"variable", daemon::kTestTimeScaleVariable}, {"factor", std::to_string(*scale)}});
  }
  // Declared after the io_context, so it is destroyed first.
  core::BlockingPool transfer_pool(2);
  core::ManagerSeams seams;
  seams.timers = timers;
  auto events = std::make_shared<core::EventChannel>(core::kEventCapacity);
  seams.events = events;
  const core::CancellationToken engine_stop = seams.shutdown;
  const core::TorrentServiceOptions torrent_options{daemon::test_torrent_local_from_environment()};
  if (torrent_options.local_only) log::warn(kTarget, "the BitTorrent session stays on this machine for tests", {{"variable", daemon::kTestTorrentLocalVariable}});
  seams.torrents = core::make_torrent_service(io.get_executor(), timers, transfer_pool, dir, torrent_options);
  if (daemon::test_plugin_local_from_environment()) {
    core::plugins::allow_local_plugin_hosts(true);
    log::warn(kTarget, "plugins may reach this machine for tests", {{"variable", daemon::kTestPluginLocalVariable}});
  }
  seams.runner = daemon::test_transfer_from_environment(timers);
  if (seams.runner) {
    log::warn(kTarget, "transfers are simulated for tests", {{"variable", daemon::kTestTransferVariable}});
  } else {
    seams.runner = std::make_shared<core::transfer::KindTransferRunner>(core::make_transfer_kinds(
        {timers, &transfer_pool, &core::transfer::run_segmented_transfer, dir, seams.torrents}));
  }
  if (auto doh = daemon::test_doh_url_from_environment()) {
    core::net::set_doh_url_for_testing(*doh);
    log::warn(kTarget, "DNS over HTTPS asks a resolver of the tests", {{"variable", daemon::kTestDohVariable}});
  }
  if (daemon::test_grabber_seed_from_environment()) {
    core::grabber::allow_loopback_seed_for_tests();
    log::warn(kTarget, "the grabber's guard lets a loopback start through for tests", {{"variable", daemon::kTestGrabberSeedVariable}});
  }
  seams.power = std::make_shared<platform::SystemPower>();
  seams.action_delay = daemon::test_action_delay_from_environment();
  if (seams.action_delay) log::warn(kTarget, "end-of-queue delay shortened for tests", {{"variable", daemon::kTestActionDelayVariable}});
  auto manager = core::Manager::create(io.get_executor(), dir, std::move(*db), core::process_policy_locks(),
                                       std::make_unique<platform::SecretServiceStore>(), std::move(seams));
  if (auto started = manager->start_up(); !started) return fail(started.error().display());
  const auto diagnostics = core::diagnostics_host(manager);  // the log writer's, kept while the engine runs
  core::start_log_store(diagnostics, io.get_executor());

  auto backend = std::make_shared<daemon::PipeBackend>();
  backend->call = [engine = std::weak_ptr<core::Manager>(manager)](std::string method, json::Value params) {
    return call_engine(engine, std::move(method), std::move(params));
  };
  backend->events = events.get();
  backend->answered_at_once = &core::method_answered_at_once;
  backend->work = io.get_executor();
  Serving serving{manager,  timers, engine_stop, backend, stream_protocol::acceptor(io), socket_loops,
                  endpoint, std::make_shared<ClientSlots>(manager, engine_stop), std::nullopt};
  boost::system::error_code assign_error;
  serving.acceptor.assign(stream_protocol(), *fd, assign_error);
  if (assign_error) return fail(assign_error.message());

  asio::signal_set signals(io, SIGINT, SIGTERM);
  daemon::rest::start_rest_server(manager, timers, engine_stop);
  log::info(kTarget, "orvaned ready", {{"endpoint", endpoint}});

  asio::co_spawn(io, main_loop(serving, signals), [&io](std::exception_ptr) { io.stop(); });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&io] {
      core::prepare_crash_stack();
      const platform::IoThreadMark mark;
      io.run();
    });
  }
  {
    const platform::IoThreadMark mark;
    io.run();
  }
  for (auto& t : workers) t.join();
  socket_loops.stop();
  // Pool jobs post their results into the io_context: all of them land before it goes, so its
  // teardown ends every waiting task (and with the last one the manager) while its services stand.
  manager->finish_blocking_work();
  transfer_pool.finish();

  if (serving.failure) return fail(*serving.failure);
  log::info(kTarget, "orvaned stopped");
  return 0;
}

// Two arenas keep the threads from queueing on one allocator lock without one arena per thread.
constexpr int kAllocatorArenas = 2;

}  // namespace

int main() {
  // A client that disconnects mid-write must not kill the engine.
  std::signal(SIGPIPE, SIG_IGN);
  platform::limit_allocator_arenas(kAllocatorArenas);
  return daemon_main();
}
