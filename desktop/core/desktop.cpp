/*
 * Connects the pages, the tray and the windows to the engine. Page calls enter through handle,
 * which answers short commands at once and sends engine calls and file writes to a two-thread
 * pool, and updates to threads of their own; their results return through reply_on_main, which
 * posts to the shell. Popup payloads and links wait in the shared state until a page collects
 * them. The destructor depends on a fixed order: update threads first, then the supervisor, the
 * engine client and the pool.
 */
#include "desktop/core/desktop.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "async/spawn.hpp"
#include "desktop/config/config.hpp"
#include "desktop/config/permissions.hpp"
#include "desktop/core/commands.hpp"
#include "desktop/core/placement.hpp"
#include "desktop/core/supervisor.hpp"
#include "platform/allocator.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"

namespace orvane::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Value;

// The timers outlive the pool: frames still queued there when it goes may hold them.
struct Desktop::Pool {
  core::SteadyTimers timers;
  asio::thread_pool pool{2};
  // The pool has two threads, so handlers posted to it directly may overlap; those posted through
  // this strand run one at a time.
  asio::strand<asio::thread_pool::executor_type> files{pool.get_executor()};
};

// The update threads still running; the program waits for them (after stopping their transfers)
// before its parts go.
struct Desktop::UpdateRuns {
  std::mutex mutex;
  std::condition_variable idle;
  // Guarded by `mutex`; `cancel` is atomic because the install reads it without the lock.
  int running = 0;
  std::atomic<bool> cancel{false};
};

namespace {

constexpr std::array<MenuItem, 9> kTrayMenu = {{
    {"open", "Open ORVANE"},
    {"add", "Add URL\u2026"},
    {"add_clipboard", "Add from clipboard"},
    {"", ""},
    {"pause_all", "Pause all"},
    {"resume_all", "Resume all"},
    {"", ""},
    {"settings", "Settings"},
    {"quit", "Exit"},
}};

// Granted operations the windowing layer carries out; the others the page never calls.
constexpr std::string_view kShellOperations[] = {
    "plugin:window|show",          "plugin:window|hide",
    "plugin:window|set_focus",     "plugin:window|unminimize",
    "plugin:window|close",         "plugin:window|start_dragging",
    "plugin:window|internal_toggle_maximize", "plugin:window|set_progress_bar",
    "plugin:dialog|open",          "plugin:dialog|save",
    "plugin:drag|start_drag",      "plugin:notification|notify",
};

// JSON text, not a text value: it goes into replies and events as it stands.
const std::string kNull = "null";

// From this size on, a reply's text and its copies are megabytes the allocator would keep.
constexpr std::size_t kLargeReply = 1u << 20;

std::string json_text(std::string_view text) { return json::dump(Value(text)); }

// `kind` is appended without a separator, so it brings its own leading space: "open_file", "path"
// and " as a text" give "command open_file needs the argument `path` as a text".
std::string missing_argument(std::string_view command, std::string_view key, std::string_view kind) {
  return fmt::format("command {} needs the argument `{}`{}", command, key, kind);
}

// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<fs::path> config_home() {
  // An empty or relative value fails the test for the leading slash and falls back to the home
  // folder.
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/') return fs::path(v);
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

}  // namespace

std::span<const MenuItem> Desktop::tray_menu() { return kTrayMenu; }

std::optional<fs::path> floating_position_path() {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / config::identifier() / "floating.json";
}

Desktop::Desktop(Ports ports, Flags flags, Facilities facilities)
    : ports_(ports),
      flags_(std::move(flags)),
      facilities_(std::move(facilities)),
      engine_(std::make_shared<Engine>()),
      state_(std::make_shared<Shell>(flags_.autostarted)),
      pool_(std::make_shared<Pool>()),
      updates_(std::make_shared<UpdateRuns>()) {
  // The emit callback captures this pointer rather than `this`, so an event still queued in the
  // shell does not touch the Desktop object.
  ShellPort* shell = &ports_.shell;
  supervisor_ = std::make_unique<Supervisor>(SupervisorDeps{
      .engine = engine_,
      .settings = &ports_.settings,
      .emit = [shell](std::string_view event, std::string payload) {
        // The event name arrives as a view and the emit runs later, so the closure needs its own
        // copy of it.
        shell->post([shell, event = std::string(event), payload = std::move(payload)] {
          shell->emit(std::nullopt, event, payload);
        });
      },
      .timers = &pool_->timers,
      .connect = connect_or_start_engine(),
  });
}

Desktop::~Desktop() {
  {
    // The flag is set before the wait, so that a running install can see it and end early. The
    // update threads use `this`, so nothing may be torn down until their count is zero.
    updates_->cancel = true;
    std::unique_lock lock(updates_->mutex);
    updates_->idle.wait(lock, [this] { return updates_->running == 0; });
  }
  supervisor_->stop();
  // The connection's socket belongs to the pool's reactor: it goes before the pool does.
  engine_->set_client(nullptr);
  pool_->pool.stop();
  // Handlers on the pool use `this` as well; after the join none of them is running, and the
  // members can go.
  pool_->pool.join();
}

Outcome Desktop::setup() {
  // The tray comes first: when it fails, setup returns before any thread or engine work has
  // started.
  if (auto tray = ports_.tray.create(kTrayMenu); !tray) return tray;
  // The thread owns a copy of the function and is not waited for, so the function must not rely on
  // this object.
  if (facilities_.register_bridge_once) std::thread(facilities_.register_bridge_once).detach();
  supervisor_->start(pool_->pool.get_executor());
  if (facilities_.start_clipboard_watch) asio::post(pool_->pool, facilities_.start_clipboard_watch);
  std::optional<std::string> link;
  if (facilities_.parse_deep_link) {
    for (const auto& arg : flags_.links) {
      // The first argument that parses as a link wins and the rest are not looked at. Without one,
      // an empty value is stored and take_pending answers null.
      if ((link = facilities_.parse_deep_link(arg))) break;
    }
  }
  state_->pending_link.set(std::move(link));
  if (!flags_.start_hidden) show_main();
  return {};
}

void Desktop::show_main() {
  ShellPort& shell = ports_.shell;
  if (!shell.has_window("main")) return;
  // Each step's failure leaves the next one to try.
  (void)shell.show("main");
  (void)shell.unminimize("main");
  (void)shell.focus("main");
}

void Desktop::on_tray_click() { show_main(); }

void Desktop::on_menu_item(std::string_view id) {
  if (id == "open") {
    show_main();
  } else {
    // Every id but "open" is left to the pages: choosing "pause_all" sends "tray-action" with the
    // payload "pause_all" as JSON text.
    ports_.shell.emit(std::nullopt, "tray-action", json_text(id));
  }
}

// For the main window the decision passes to the pages through the event, and true is returned.
// Other labels send nothing and return false.
bool Desktop::on_close_request(std::string_view label) {
  if (label != "main") return false;
  ports_.shell.emit(std::nullopt, "close-requested", kNull);
  return true;
}

void Desktop::on_moved(std::string_view label, Point outer) {
  if (label != "floating") return;
  // Written off the main thread, one after the other, so the last move is the file's content.
  asio::post(pool_->files, [outer] {
    auto path = floating_position_path();
    if (!path) return;
    std::error_code ignored;
    // A failure here is ignored because the write that follows then fails too, and a lost position
    // is not reported.
    fs::create_directories(path->parent_path(), ignored);
    (void)platform::write_file_replacing(*path, fmt::format(R"({{"x":{},"y":{}}})", outer.x, outer.y));
  });
}

void Desktop::open_clip_window(std::string link) {
  // Stored before the window is asked for, so the new page's clip_offer finds the link. A window
  // that is already open gets it by event instead.
  state_->offered_link.set(link);
  ShellPort* shell = &ports_.shell;
  shell->post([shell, link = std::move(link)] {
    if (shell->has_window("clip")) {
      shell->emit("clip", "clip-link", json_text(link));
      return;
    }
    WindowSpec spec{
        .label = "clip",
        .size = {380, 112},
        .position = clip_position(shell->primary_monitor()),
        .visible = true,
        .decorated = false,
        .resizable = false,
        .maximizable = false,
        .always_on_top = true,
        .skip_taskbar = true,
        .focus_on_map = false,
    };
    (void)shell->create_window(spec);  // the offer stays for clip_offer either way
  });
}

void Desktop::reply_on_main(Reply reply, std::string text) {
  // A long download list is copied on the pool and on the main thread; glibc keeps what is freed
  // in its arenas unless asked to give it back, once the page has it.
  const bool large = text.size() >= kLargeReply;
  // Held weakly, so a reply still queued in the shell does not keep the pool alive beyond the
  // Desktop; the release of memory is then skipped.
  std::weak_ptr<Pool> pool = pool_;
  ports_.shell.post([reply = std::move(reply), text = std::move(text), large, pool]() mutable {
    reply(std::move(text));
    if (!large) return;
    if (auto alive = pool.lock()) asio::post(alive->pool, [] { platform::release_free_memory(); });
  });
}

// Names with the "plugin:" form are checked against the permission table for the calling window's
// label; the program's own commands skip that check. Each branch either replies itself or moves
// `reply` on to whoever will, so `reply` must not be used after such a move.
void Desktop::handle(std::string_view label, std::string_view command, std::string_view args_json, Reply reply) {
  // Empty argument text counts as an empty object, so a command that needs an argument reports
  // which one is missing.
  Value args = Value::object();
  if (!args_json.empty()) {
    auto parsed = json::parse(args_json);
    if (!parsed || !parsed->is_object()) {
      reply(err_text_reply(fmt::format("command {} takes its arguments as one JSON object", command)));
      return;
    }
    args = std::move(*parsed);
  }
  // Null stands both for a missing member and for one that is not a text. The pointer leads into
  // `args`, which ends with this call, so work that runs later must copy the value.
  auto text_arg = [&](const char* key) -> const std::string* {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto any_arg = [&](const char* key) -> const Value* {
    auto it = args.find(key);
    return it != args.end() ? &*it : nullptr;
  };

  if (config::is_operation_name(command)) {
    // The refusal comes before the tests for known operations, so a window without the grant gets
    // the same kind of answer whether or not the operation exists here.
    if (!config::operation_allowed(label, command)) {
      reply(err_text_reply(config::refusal_text(command)));
    } else if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
      reply(ok_reply(kNull));  // the page's script keeps the handlers
    } else if (command == "plugin:app|version") {
      reply(ok_reply(json_text(config::version())));
    } else if (std::ranges::find(kShellOperations, command) != std::end(kShellOperations)) {
      // The argument text is passed on as received, not written out again from `args`; a missing
      // one becomes an empty object.
      ports_.shell.run_operation(label, command, args_json.empty() ? std::string_view("{}") : args_json, std::move(reply));
    } else {
      reply(err_text_reply(fmt::format("operation {} is not available in ORVANE", command)));
    }
    return;
  }

  if (command == "rpc") {
    const std::string* method = text_arg("method");
    const Value* params = any_arg("params");
    if (!method) return reply(err_text_reply(missing_argument(command, "method", " as a text")));
    if (!params) return reply(err_text_reply(missing_argument(command, "params", "")));
    auto client = engine_->client();
    // Without a connection the page gets the same error shape as for a failed engine call, with a
    // null reason, so it can treat both alike.
    if (!client) {
      return reply(err_reply(rpc_error_text(proto::kDisconnectedCode, "the ORVANE engine is not connected", std::nullopt)));
    }
    // The task's arguments live in its frame: a capture would die with the lambda.
    auto call = [](Desktop* self, auto client, std::string method, Value params, auto reply) -> asio::awaitable<void> {
      // The result goes to the page as the engine wrote it: a list of 10,000 downloads is
      // megabytes that parsing and writing out again here would only delay.
      auto result = co_await client->call_text(std::move(method), std::move(params));
      // The frame gives up its share of the client as soon as the answer is in, so it does not
      // hold the connection while the reply is prepared.
      client.reset();
      std::string text = result ? ok_reply(*result)
                                : err_reply(rpc_error_text(result.error().code, result.error().message,
                                                           result.error().reason));
      result = {};  // freed before the reply can ask for its pages back
      self->reply_on_main(std::move(reply), std::move(text));
    };
    // `method` and `params` are copied into the frame here, since both point into `args`.
    core::spawn_detached(pool_->pool, call(this, std::move(client), *method, *params, std::move(reply)), "page call");
  } else if (command == "open_popup") {
    const Value* dialog = any_arg("dialog");
    if (!dialog) return reply(err_text_reply(missing_argument(command, "dialog", "")));
    open_popup(*dialog, std::move(reply));
  } else if (command == "take_popup") {
    take_popup(label, reply);
  } else if (command == "clip_offer") {
    // Copied, not taken: asking again gives the same link until a newer offer replaces it.
    auto link = state_->offered_link.copy();
    reply(ok_reply(link ? json_text(*link) : kNull));
  } else if (command == "take_pending") {
    // Taken, so the startup link is handed out once and later calls get null.
    auto link = state_->pending_link.take();
    reply(ok_reply(link ? json_text(*link) : kNull));
  } else if (command == "add_link") {
    const std::string* text = text_arg("text");
    if (!text) return reply(err_text_reply(missing_argument(command, "text", " as a text")));
    show_main();
    ports_.shell.emit("main", "orvane-add", json_text(*text));
    reply(ok_reply(kNull));
  } else if (command == "quit") {
    // Answered before the quit, which may leave no page to answer.
    reply(ok_reply(kNull));
    ports_.shell.quit(0);
  } else if (command == "show_main") {
    show_main();
    reply(ok_reply(kNull));
  } else if (command == "floating_menu") {
    auto shown = ports_.shell.popup_menu(label);
    reply(shown ? ok_reply(kNull) : err_text_reply(shown.error()));
  } else if (command == "open_file") {
    const std::string* path = text_arg("path");
    if (!path) return reply(err_text_reply(missing_argument(command, "path", " as a text")));
    // The system's handler for the file's type; never run as a program here.
    auto opened = ports_.opener.open_uri(file_uri(fs::absolute(*path)));
    reply(opened ? ok_reply(kNull) : err_text_reply(opened.error()));
  } else if (command == "show_in_folder") {
    const std::string* path = text_arg("path");
    if (!path) return reply(err_text_reply(missing_argument(command, "path", " as a text")));
    std::error_code ec;
    bool exists = fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec;
    auto shown = exists ? ports_.opener.reveal(*path) : ports_.opener.open_uri(file_uri(fs::absolute(folder_to_open(*path))));
    reply(shown ? ok_reply(kNull) : err_text_reply(shown.error()));
  } else if (command == "save_text") {
    const std::string* path = text_arg("path");
    const std::string* text = text_arg("text");
    if (!path) return reply(err_text_reply(missing_argument(command, "path", " as a text")));
    if (!text) return reply(err_text_reply(missing_argument(command, "text", " as a text")));
    // The write may be long; the main thread only gets the answer.
    asio::post(pool_->pool, [this, path = *path, text = *text, reply = std::move(reply)]() mutable {
      auto saved = save_text(path, text);
      reply_on_main(std::move(reply), saved ? ok_reply(kNull) : err_text_reply(saved.error()));
    });
  } else if ((command == "check_update" && facilities_.check_update) ||
             (command == "install_update" && facilities_.install_update)) {
    const std::string* channel = text_arg("channel");
    if (!channel) return reply(err_text_reply(missing_argument(command, "channel", " as a text")));
    run_update(command, *channel, std::move(reply));
  } else if (command == "wayland") {
    reply(ok_reply("false"));
  } else {
    reply(err_text_reply(fmt::format("command {} not found", command)));
  }
}

void Desktop::run_update(std::string_view command, std::string channel, Reply reply) {
  {
    std::lock_guard lock(updates_->mutex);
    // Counted before the thread starts; counted inside it, the destructor could see zero and go on
    // while the thread was still starting.
    ++updates_->running;
  }
  // `command` is a view that may not outlive the call, so the thread gets just the comparison's
  // result.
  std::thread([this, runs = updates_, install = command == "install_update", channel = std::move(channel), reply = std::move(reply)]() mutable {
    if (install) {
      auto failure = facilities_.install_update(channel, runs->cancel);
      if (failure) {
        reply_on_main(std::move(reply), err_text_reply(*failure));
      } else {
        // The installer runs: the program ends as it does on "quit", the page gets no answer.
        ShellPort* shell = &ports_.shell;
        shell->post([shell] { shell->quit(0); });
      }
    } else {
      auto answer = facilities_.check_update(channel);
      reply_on_main(std::move(reply), answer ? ok_reply(*answer) : err_text_reply(answer.error()));
    }
    // Last: the destructor may go on from here (`runs` keeps the counter itself alive).
    std::lock_guard lock(runs->mutex);
    if (--runs->running == 0) runs->idle.notify_all();
  }).detach();
}

void Desktop::open_popup(Value dialog, Reply reply) {
  // Has to come before the payload is moved into the state.
  Size size = popup_size(dialog);
  std::string label = fmt::format("popup-{}", state_->popup_counter.fetch_add(1));
  // The payload is stored before the window exists, because its page may ask for it as soon as it
  // loads. The position is worked out now, while the pointer is still where the popup was
  // requested, and applied in take_popup.
  state_->put_popup(label, PopupEntry{.payload = std::move(dialog), .position = centre_on_pointer_monitor(ports_.shell, size)});
  WindowSpec spec{
      .label = label,
      .size = size,
      .min_size = kPopupMinimum,
      .visible = false,
      .decorated = false,
      .always_on_top = true,
      .centred = true,
      .shadow = true,
  };
  auto created = ports_.shell.create_window(spec);
  // No page will collect the payload of a window that was not created, so the entry is removed
  // again.
  if (!created) {
    (void)state_->take_popup(label);
    return reply(err_text_reply(created.error()));
  }
  reply(ok_reply(kNull));
}

void Desktop::take_popup(std::string_view label, const Reply& reply) {
  // The label is that of the calling window, so a page gets just its own payload, and once: a
  // second call finds no entry and answers null.
  auto entry = state_->take_popup(std::string(label));
  if (!entry) return reply(ok_reply(kNull));
  ShellPort& shell = ports_.shell;
  // Moved while still hidden, so the popup does not jump after it appears. Failures of these three
  // steps are ignored, and the page gets its payload regardless.
  if (entry->position) (void)shell.move_to(label, *entry->position);
  (void)shell.show(label);
  (void)shell.focus(label);
  reply(ok_reply(json::dump(entry->payload)));
}

}  // namespace orvane::desktop
