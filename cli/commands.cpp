/*
 * Carries out each parsed subcommand of the command line as a coroutine that talks to the engine
 * over IPC. run_command picks the handler by the variant held in the Cli value. Completions needs
 * no engine, the daemon actions make their own connection, and the rest share one client that
 * run_command opens and lends by reference. A handler checks its input, builds JSON parameters,
 * awaits a call by method name and prints through Io. Failures travel back as a CliError holding a
 * message and an exit code, so a handler returns at the first one.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "cli/lookups.hpp"
#include "cli/run.hpp"
#include "proto/add_params.hpp"

namespace orvane::cli {

namespace asio = boost::asio;
using proto::IpcClient;

namespace {

// A format template rather than a finished message: connect_engine hands it over with the braces
// unfilled, and run_daemon fills them with the system's error text.
constexpr std::string_view kUnreachable = "cannot reach the ORVANE engine: {}";

// T names only the return type and cannot be deduced, so callers spell it out, as in
// fail<void>(...). The unexpected value converts to whichever CliResult<T> was asked for.
template <class T>
CliResult<T> fail(std::string message, int code) {
  return std::unexpected(CliError{std::move(message), code});
}

asio::awaitable<CliResult<IpcClient>> connect_engine(const Options& options) {
  // This path may start the engine, as options.start governs. Commands that must not start one
  // have to use IpcClient::connect directly, as run_daemon does for everything but Start.
  auto client = co_await proto::connect_or_start(std::string(kUnreachable), options.start);
  if (!client) co_return std::unexpected(CliError{std::move(client.error()), kExitUnreachable});
  co_return std::move(*client);
}

void print_json(Io& io, const json::Value& value) { io.out << json::dump(value) << '\n' << std::flush; }

// JSON output is a single object with the full ids, for scripts, while the text form prints one
// shortened id a line. The ids come from the engine, so the text form passes them through
// io.remote.
void print_added(Io& io, bool as_json, const std::vector<std::string>& ids) {
  if (as_json) {
    print_json(io, json::Value{{"ids", ids}});
    return;
  }
  for (const auto& id : ids) io.out << "added " << io.remote(short_id(id)) << '\n';
  io.out << std::flush;
}

// The string elements of the result's `ids`.
std::vector<std::string> ids_of(const json::Value& result) {
  std::vector<std::string> ids;
  // A reply of another shape gives an empty list instead of an error. The callers then print no
  // ids and, as they wait only on exactly one id, do not wait.
  if (!result.is_object()) return ids;
  auto it = result.find("ids");
  if (it == result.end() || !it->is_array()) return ids;
  for (const auto& v : *it) {
    if (v.is_string()) ids.push_back(v.get<std::string>());
  }
  return ids;
}

// Paths go out as JSON text, which cannot carry bytes that are not UTF-8.
CliResult<std::string> absolute_utf8(std::string_view path) {
  // The check runs on the absolute form, since that is the string sent, and it may hold bytes that
  // were not in the argument itself.
  std::string abs = absolutize_path(path);
  if (!base::is_valid_utf8(abs)) return fail<std::string>(fmt::format("{}: the path is not valid UTF-8", abs), kExitUsage);
  return abs;
}

// A default-constructed json::Value is null, so an option that was not given is sent as an
// explicit null and not left out of the request.
json::Value opt_json(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// A directory option as the engine takes it: absolute, or null when not given.
CliResult<json::Value> dir_param(const std::optional<std::string>& dir) {
  // Null here means the option was absent, which is different from the error result for a path
  // that cannot be sent.
  if (!dir) return json::Value();
  auto abs = absolute_utf8(*dir);
  if (!abs) return std::unexpected(std::move(abs.error()));
  return json::Value(std::move(*abs));
}

// ---- add and video ----

asio::awaitable<CliResult<>> add_metalink(IpcClient& client, const command::Add& a, bool as_json, Io& io,
                                          const Options& options) {
  json::Value params = json::Value::object();
  auto dir = dir_param(a.dir);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  params["dir"] = std::move(*dir);
  std::error_code ec;
  // A local file is sent by content under "xml", anything else as an address under "url", so a
  // request carries exactly one of the two. With the error_code overload a failing lookup, as for
  // a web address, yields false instead of throwing.
  if (std::filesystem::is_regular_file(*a.url, ec)) {
    auto xml = read_text_file(*a.url);
    if (!xml) co_return std::unexpected(std::move(xml.error()));
    if (xml->size() > proto::kMaxFramePayload) {
      co_return fail<void>(fmt::format("{}: the file is larger than 16 MiB, too large to send to the engine", *a.url),
                           kExitUsage);
    }
    params["xml"] = std::move(*xml);
  } else {
    params["url"] = *a.url;
  }
  params["start"] = !a.later;
  auto result = co_await call(client, "download.addMetalink", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  const auto ids = ids_of(*result);
  print_added(io, as_json, ids);
  // One metalink can yield several downloads, and the progress display follows one id. With none
  // or several, the command ends after printing them.
  if (a.wait && ids.size() == 1) co_return co_await wait_with_progress(client, ids.front(), io, options);
  co_return CliResult<>{};
}

// Adds one or more URLs with shared settings. Parsing, queue lookup and path checks all come
// before the first download.add, so a bad header, queue, limit or folder fails with nothing added.
asio::awaitable<CliResult<>> run_add(IpcClient& client, command::Add a, bool as_json, Io& io,
                                     const Options& options) {
  // A metalink name is handled apart because it needs a different engine method, whose reply holds
  // a list of ids instead of one.
  if (a.url && is_metalink_name(*a.url)) co_return co_await add_metalink(client, a, as_json, io, options);

  std::vector<std::string> urls;
  // The URL from the command line goes first and those from the list file follow in file order,
  // which is also the order of the printed ids.
  if (a.url) urls.push_back(*a.url);
  if (a.input) {
    auto text = read_text_file(*a.input);
    if (!text) co_return std::unexpected(std::move(text.error()));
    for (auto& u : addresses_from_list(*text)) urls.push_back(std::move(u));
  }
  if (urls.empty()) co_return fail<void>("give a URL or -i <file>", kExitUsage);

  std::map<std::string, std::string> headers;
  for (const auto& h : a.headers) {
    const auto colon = h.find(':');
    if (colon == std::string::npos) co_return fail<void>(fmt::format("bad header: {}", h), kExitUsage);
    headers[std::string(base::trim(std::string_view(h).substr(0, colon)))] =
        std::string(base::trim(std::string_view(h).substr(colon + 1)));
  }
  std::optional<std::int64_t> queue;
  if (a.queue) {
    // The user gives a queue name but the request carries its numeric id. The lookup is done once
    // here and not for each URL.
    auto q = co_await resolve_queue_name(client, *a.queue);
    if (!q) co_return std::unexpected(std::move(q.error()));
    queue = q->id;
  }
  std::optional<std::uint64_t> speed;
  if (a.limit) {
    auto n = parse_size(*a.limit);
    if (!n) co_return std::unexpected(std::move(n.error()));
    speed = *n;
  }
  std::optional<std::string> dir;
  if (a.dir) {
    auto d = absolute_utf8(*a.dir);
    if (!d) co_return std::unexpected(std::move(d.error()));
    dir = std::move(*d);
  }

  // Counts the URLs after the list file is merged in. A chosen file name and waiting apply only to
  // a lone URL, since several downloads cannot all take one name or share one progress line.
  const bool single = urls.size() == 1;
  std::vector<std::string> ids;
  for (const auto& url : urls) {
    proto::AddParams p;
    p.url = url;
    if (single) p.filename = a.name;
    p.dir = dir;
    p.queue = queue;
    p.start = !a.later;
    if (!headers.empty()) p.headers = headers;
    p.referer = a.referer;
    p.connections = a.connections;
    p.speed_limit = speed;
    if (a.sha256) p.checksum = "sha256:" + *a.sha256;
    // The calls run one after another, each awaited before the next, so ids fills in the order of
    // urls and the first failure stops the rest from being sent.
    auto result = co_await call(client, "download.add", json::to_json_value(p));
    if (!result) {
      // What was added stays in the engine: say so, or a second run adds it again.
      if (!ids.empty()) print_added(io, as_json, ids);
      co_return std::unexpected(std::move(result.error()));
    }
    // A reply without a string id still adds an entry, an empty one. So ids keeps one entry for
    // each accepted URL, and front() below has an element when there was a single URL.
    const json::Value* id = result->is_object() && result->contains("id") ? &(*result)["id"] : nullptr;
    ids.push_back(id && id->is_string() ? id->get<std::string>() : std::string());
  }
  print_added(io, as_json, ids);
  if (a.wait && single) co_return co_await wait_with_progress(client, ids.front(), io, options);
  co_return CliResult<>{};
}

// Same course as add_metalink: one request that may create several downloads, then their ids, then
// a wait if there is exactly one. Options that were not given go out as null, so the request has
// the same keys each time.
asio::awaitable<CliResult<>> run_video(IpcClient& client, command::Video v, bool as_json, Io& io,
                                       const Options& options) {
  json::Value params = json::Value::object();
  params["url"] = v.url;
  params["quality"] = v.quality ? json::Value(*v.quality) : json::Value();
  params["audio_only"] = opt_json(v.audio_only);
  // An empty list of subtitles is sent as null, the same as the other options that were not given,
  // and not as an empty array.
  params["subs"] = v.subs.empty() ? json::Value() : json::Value(v.subs);
  params["playlist_items"] = opt_json(v.playlist);
  auto dir = dir_param(v.dir);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  params["dir"] = std::move(*dir);
  params["start"] = !v.later;
  auto result = co_await call(client, "media.add", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  const auto ids = ids_of(*result);
  print_added(io, as_json, ids);
  if (v.wait && ids.size() == 1) co_return co_await wait_with_progress(client, ids.front(), io, options);
  co_return CliResult<>{};
}

// ---- list and control ----

CliResult<json::Value> states_param(const std::optional<std::string>& state) {
  // No option gives null, and a given one gives an array of names. With "downloading,retrying" the
  // first pass takes "downloading" and drops 12 characters with the comma, and the second finds no
  // comma, takes "retrying" and stops.
  if (!state) return json::Value();
  json::Value states = json::Value::array();
  std::string_view rest = *state;
  for (;;) {
    const auto comma = rest.find(',');
    // When no comma is left, comma is npos and substr takes all that remains. After a trailing
    // comma the remainder is empty, and that empty piece is still checked like the others.
    const std::string_view piece = rest.substr(0, comma);
    // A mistyped state must not quietly become "no filter".
    if (!json::enum_parse<proto::DownloadState>(piece)) {
      // The error lists the accepted names from the enum's own table, so the message follows the
      // enum when a state is added.
      std::string names;
      for (auto n : json::EnumNames<proto::DownloadState>::names) names += fmt::format("{}{}", names.empty() ? "" : ", ", n);
      return fail<json::Value>(fmt::format("unknown state: {} (states: {})", piece, names), kExitUsage);
    }
    states.push_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return states;
}

asio::awaitable<CliResult<>> run_list(IpcClient& client, command::List l, bool as_json, Io& io,
                                      const Options& options) {
  auto states = states_param(l.state);
  if (!states) co_return std::unexpected(std::move(states.error()));
  auto list = co_await list_downloads(client, std::move(*states), options);
  if (!list) co_return std::unexpected(std::move(list.error()));
  // JSON output carries the list as received and returns before any table text, so stdout holds
  // one JSON document and nothing else.
  if (as_json) {
    print_json(io, json::to_json_value(*list));
    co_return CliResult<>{};
  }
  // The widths must match those of the row format below, or the headings drift off their columns.
  // The name comes last and has no width, so a long one does not push other columns aside.
  io.out << fmt::format("{:<9} {:<12} {:>6} {:>10}  NAME\n", "ID", "STATE", "%", "SIZE");
  for (const auto& d : list->items) {
    io.out << fmt::format("{:<9} {:<12} {:>6} {:>10}  {}\n", io.remote(short_id(d.id)), json::enum_text(d.state),
                          percent_text(d.downloaded, d.size), d.size ? human_size(*d.size) : std::string("?"),
                          io.remote(d.filename));
  }
  // This is the total reported with the list, not a count of the rows printed above.
  io.out << fmt::format("{} downloads\n", list->total) << std::flush;
  co_return CliResult<>{};
}

asio::awaitable<CliResult<>> run_info(IpcClient& client, std::string id, Io& io, const Options& options) {
  // The user may type a short id as the list shows it, and the engine call takes the resolved one.
  // A failed lookup ends the command before download.get is sent.
  auto full = co_await resolve_download_id(client, id, options);
  if (!full) co_return std::unexpected(std::move(full.error()));
  json::Value params{{"id", *full}};
  auto result = co_await call(client, "download.get", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // Prints the reply as indented JSON whether or not --json was given. The replace handler puts
  // U+FFFD in place of bytes that are not valid UTF-8, where the default handler would throw.
  io.out << result->dump(2, ' ', false, json::Value::error_handler_t::replace) << '\n' << std::flush;
  co_return CliResult<>{};
}

asio::awaitable<CliResult<>> run_remove(IpcClient& client, command::Remove r, const Options& options) {
  auto full = co_await resolve_download_id(client, r.id, options);
  if (!full) co_return std::unexpected(std::move(full.error()));
  json::Value params = json::Value::object();
  params["delete_files"] = r.delete_files;
  // The method takes a list of ids, so the single resolved id is wrapped in an array of one.
  params["ids"] = json::Value::array({*full});
  auto done = co_await call(client, "download.remove", std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return CliResult<>{};
}

// ---- the rest ----

asio::awaitable<CliResult<>> run_queue(IpcClient& client, command::Queue q) {
  // Resolves the name first, so an unknown queue is reported before any start or stop is sent.
  auto queue = co_await resolve_queue_name(client, q.name);
  if (!queue) co_return std::unexpected(std::move(queue.error()));
  json::Value params{{"id", queue->id}};
  std::string method = q.action == QueueAction::Start ? "queue.start" : "queue.stop";
  auto done = co_await call(client, std::move(method), std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return CliResult<>{};
}

asio::awaitable<CliResult<>> run_limit(IpcClient& client, std::string value) {
  // The words is_off accepts are sent as 0 and never reach parse_size, which would have to read
  // them as a size.
  std::uint64_t rate = 0;
  if (!is_off(value)) {
    auto n = parse_size(value);
    if (!n) co_return std::unexpected(std::move(n.error()));
    rate = *n;
  }
  json::Value params{{"bytes_per_sec", rate}};
  auto done = co_await call(client, "speed.setGlobal", std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return CliResult<>{};
}

// Redraws the active downloads until the list call fails or the output stream does; there is no
// other way out of the loop. Each round asks for the list again, so nothing is carried from one
// screen to the next.
asio::awaitable<CliResult<>> run_watch(IpcClient& client, Io& io, const Options& options) {
  auto executor = co_await asio::this_coro::executor;
  const json::Value states = json::Value::array({"downloading", "probing", "retrying"});
  for (;;) {
    auto list = co_await list_downloads(client, states, options);
    if (!list) co_return std::unexpected(std::move(list.error()));
    // These escape sequences clear the terminal and move the cursor to the top left. The screen is
    // built in a string and written at once, so the cleared terminal is not left blank while rows
    // are being formatted.
    std::string screen = "\x1b[2J\x1b[H";
    screen += fmt::format("ORVANE \u00b7 {} active  (Ctrl+C to quit)\n\n", list->total);
    for (const auto& d : list->items) {
      screen += fmt::format("{:>6}  {:>10}  {}\n", percent_text(d.downloaded, d.size),
                            d.size ? human_size(*d.size) : std::string("?"), io.remote(d.filename));
    }
    io.out << screen << std::flush;
    // Nobody sees the screen: stop, and the process reports the failed write as it ends.
    if (!io.out) co_return CliResult<>{};
    // The pause starts after the list has arrived and been drawn, so a full round takes the
    // interval plus the time of the call. redirect_error keeps a failed wait from throwing here.
    asio::steady_timer timer(executor, options.watch_interval);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Gives "?" when the reply is not an object, lacks the key or holds something other than a string,
// so the status line can be printed from an incomplete reply.
std::string member_text(const json::Value& result, std::string_view key) {
  if (!result.is_object()) return "?";
  auto it = result.find(std::string(key));
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string("?");
}

// "Not running" is only what a missing or stale socket means; any other failure is reported.
bool no_engine(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::connection_refused;
}

asio::awaitable<CliResult<>> run_daemon(command::Daemon d, Io& io, const Options& options) {
  // Start goes through connect_engine, which covers both cases: an engine already running is
  // simply reached, and the output is "running" either way.
  if (d.action == DaemonAction::Start) {
    auto client = co_await connect_engine(options);
    if (!client) co_return std::unexpected(std::move(client.error()));
    io.out << "running\n" << std::flush;
    co_return CliResult<>{};
  }
  // A plain connect, because asking for the status or stopping must not bring an engine up just to
  // answer.
  auto client = co_await IpcClient::connect();
  if (!client) {
    if (!no_engine(client.error())) {
      co_return fail<void>(fmt::format(fmt::runtime(kUnreachable), proto::os_error_text(client.error())), kExitUnreachable);
    }
    // Stopping an engine that is not running counts as success, since the wanted state is already
    // there. The status query fails with kExitUnreachable instead, so a script can tell from the
    // exit code.
    if (d.action == DaemonAction::Stop) {
      io.out << "not running\n" << std::flush;
      co_return CliResult<>{};
    }
    co_return fail<void>("not running", kExitUnreachable);
  }
  if (d.action == DaemonAction::Stop) {
    // "stopping" is printed once the engine has answered the request; the command does not wait
    // for the process to be gone.
    auto done = co_await call(*client, "system.shutdown", json::Value::object());
    if (!done) co_return std::unexpected(std::move(done.error()));
    io.out << "stopping\n" << std::flush;
    co_return CliResult<>{};
  }
  auto info = co_await call(*client, "system.info", json::Value::object());
  if (!info) co_return std::unexpected(std::move(info.error()));
  io.out << fmt::format("running \u00b7 v{} \u00b7 data: {}\n", io.remote(member_text(*info, "version")),
                        io.remote(member_text(*info, "data_dir")))
         << std::flush;
  co_return CliResult<>{};
}

// Indexes the table by the enumerator's number, so kExportFormats must keep the order of
// ExportFormat and have an entry for each of its values.
std::string_view format_text(ExportFormat f) { return kExportFormats[static_cast<std::size_t>(f)]; }

// A private folder for the list on its way from the engine to stdout: the name inside is
// predictable, the folder is not, and only we can enter it.
class PrivateTempDir {
 public:
  // A factory and not a public constructor, because making the folder can fail and the failure has
  // to come back as a CliResult. An object from here owns a folder that exists.
  static CliResult<PrivateTempDir> create() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "orvane-XXXXXX").string();
    // mkdtemp creates the folder with mode 0700 and writes the chosen name over the six X's in
    // place. It therefore needs a writable buffer, and templ holds the real path afterwards.
    if (::mkdtemp(templ.data()) == nullptr) return fail<PrivateTempDir>(file_error(templ, errno), kExitEngineError);
    return PrivateTempDir(templ);
  }
  // Leaves the source path empty, which the destructor reads as "owns nothing". create() returns
  // through a move, and without this the temporary's destructor would delete the folder just
  // handed to the caller.
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Removes the folder with whatever is in it. The error_code overload is needed because a
    // destructor must not throw, and a failed cleanup is not reported.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// In both cases the engine writes the list to a path. With an output option that is the user's
// file; without one it is a file in a private folder, which is then read back and copied to
// stdout.
asio::awaitable<CliResult<>> run_export(IpcClient& client, command::Export e, Io& io) {
  const std::string format(format_text(e.format));
  auto request = [&](const std::string& path) {
    json::Value params = json::Value::object();
    params["format"] = format;
    params["path"] = path;
    params["what"] = "downloads";
    return params;
  };
  if (e.output) {
    auto path = absolute_utf8(*e.output);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto result = co_await call(client, "export.run", request(*path));
    if (!result) co_return std::unexpected(std::move(result.error()));
    const json::Value count = result->is_object() && result->contains("count") ? (*result)["count"] : json::Value();
    // The summary goes to stderr, so stdout stays reserved for exported data. A reply without a
    // count shows as null.
    io.err << fmt::format("exported {} downloads to {}\n", json::dump(count), *path) << std::flush;
    co_return CliResult<>{};
  }
  // Must outlive the reading below: the folder and file vanish when dir is destroyed, which
  // happens on every return from here on.
  auto dir = PrivateTempDir::create();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  const auto file = dir->path() / fmt::format("orvane-export-{}.{}", ::getpid(), format);
  // Created here, private, for the engine to fill.
  if (int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  } else {
    co_return fail<void>(file_error(file.string(), errno), kExitEngineError);
  }
  // The result is not checked until the file has been read and closed. If both failed, the
  // engine's error is returned, since it explains more than a missing file would.
  auto result = co_await call(client, "export.run", request(file.string()));
  std::ifstream in(file, std::ios::binary);
  // Falls back to ENOENT when the open failed but errno is 0, because 0 means success in the check
  // below and the failure would be lost.
  const int open_errno = in ? 0 : (errno ? errno : ENOENT);
  std::string text = read_rest(in);
  in.close();
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (open_errno) co_return fail<void>(proto::os_error_text({open_errno, std::generic_category()}), kExitEngineError);
  io.out << text << std::flush;
  co_return CliResult<>{};
}

asio::awaitable<CliResult<>> run_import(IpcClient& client, command::Import i, bool as_json, Io& io) {
  auto path = absolute_utf8(i.file);
  if (!path) co_return std::unexpected(std::move(path.error()));
  json::Value params = json::Value::object();
  params["format"] = "auto";
  params["path"] = *path;
  // Preview and import take the same parameters and differ only in the method, so a dry run reads
  // the same file with the same settings.
  auto result = co_await call(client, i.dry_run ? "import.preview" : "import.run", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (as_json) {
    print_json(io, *result);
    co_return CliResult<>{};
  }
  std::size_t count = 0;
  // A reply without an items array prints no rows, and the closing summary still follows.
  const json::Value* items = result->is_object() && result->contains("items") ? &(*result)["items"] : nullptr;
  if (items && items->is_array()) {
    for (const auto& item : *items) {
      ++count;
      // Looks a key up without inserting it and gives null for a missing key or an item that is
      // not an object. Each use below checks the type before reading the value.
      auto member = [&](const char* key) -> const json::Value* {
        if (!item.is_object()) return nullptr;
        auto it = item.find(key);
        return it == item.end() ? nullptr : &*it;
      };
      const auto* ok = member("ok");
      const auto* url = member("url");
      const auto* reason = member("reason");
      // "ok" carries two spaces to match the width of "skip", so the addresses line up. Only a
      // boolean true counts as ok; a missing or differently typed field shows as "skip".
      io.out << fmt::format("{} {}{}\n", ok && ok->is_boolean() && ok->get<bool>() ? "ok  " : "skip",
                            url && url->is_string() ? io.remote(url->get<std::string>()) : std::string(),
                            reason && reason->is_string()
                                ? fmt::format("  ({})", io.remote(reason->get<std::string>()))
                                : std::string());
    }
  }
  if (i.dry_run) {
    io.out << fmt::format("{} items (nothing added)\n", count);
  } else {
    auto member = [&](const char* key) {
      // Dumps the value as JSON, so a number prints as its digits and a missing one as null.
      return result->is_object() && result->contains(key) ? json::dump((*result)[key]) : std::string("null");
    };
    io.out << fmt::format("added {}, skipped {}\n", member("added"), member("failed"));
  }
  io.out << std::flush;
  co_return CliResult<>{};
}

}  // namespace

asio::awaitable<CliResult<>> run_command(Cli cli, Io& io, const Options& options) {
  // Handled before any connection, so the script can be printed, for example from a shell's
  // startup file, without reaching or starting an engine.
  if (auto* c = std::get_if<command::Completions>(&cli.command)) {
    io.out << completion_script(c->shell) << std::flush;
    co_return CliResult<>{};
  }
  // Must stay ahead of connect_engine: that call may start the engine, which would defeat the stop
  // and status actions.
  if (auto* d = std::get_if<command::Daemon>(&cli.command)) co_return co_await run_daemon(*d, io, options);

  auto client = co_await connect_engine(options);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The handlers keep this reference across their suspensions. That works because each is awaited
  // right here, so client stays alive in this coroutine's frame until they finish.
  IpcClient& c = *client;
  const bool as_json = cli.json;
  if (auto* a = std::get_if<command::Add>(&cli.command)) co_return co_await run_add(c, std::move(*a), as_json, io, options);
  if (auto* v = std::get_if<command::Video>(&cli.command)) co_return co_await run_video(c, std::move(*v), as_json, io, options);
  if (auto* e = std::get_if<command::Export>(&cli.command)) co_return co_await run_export(c, *e, io);
  if (auto* i = std::get_if<command::Import>(&cli.command)) co_return co_await run_import(c, std::move(*i), as_json, io);
  if (auto* l = std::get_if<command::List>(&cli.command)) co_return co_await run_list(c, std::move(*l), as_json, io, options);
  if (auto* p = std::get_if<command::Pause>(&cli.command)) co_return co_await act_on_downloads(c, "download.pause", p->target, options);
  if (auto* r = std::get_if<command::Resume>(&cli.command)) co_return co_await act_on_downloads(c, "download.resume", r->target, options);
  if (auto* r = std::get_if<command::Remove>(&cli.command)) co_return co_await run_remove(c, std::move(*r), options);
  if (auto* i = std::get_if<command::Info>(&cli.command)) co_return co_await run_info(c, i->id, io, options);
  if (auto* q = std::get_if<command::Queue>(&cli.command)) co_return co_await run_queue(c, std::move(*q));
  if (auto* l = std::get_if<command::Limit>(&cli.command)) co_return co_await run_limit(c, l->value);
  // Watch is what remains after the tests above. A new alternative in the command variant needs
  // its own line before this one, or it would run the watch screen.
  co_return co_await run_watch(c, io, options);
}

}  // namespace orvane::cli
