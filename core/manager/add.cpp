// Adding a download: every check first, then the row and its extras in one transaction, then the
// event and the probe task. Request secrets go to the credential store, not the database.

#include "base/base64.hpp"
#include "base/json/json.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "base/url_detail.hpp"
#include "base/uuid.hpp"
#include "core/categories/categories.hpp"
#include "core/db/transaction.hpp"
#include "core/kinds/kinds.hpp"
#include "core/names/filename.hpp"
#include "core/names/torrent_name.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/manager/parts.hpp"
#include "core/manager/request_rules.hpp"
#include "core/plugins/resolve.hpp"
#include "core/post/checksum.hpp"
#include "core/secrets/url_secrets.hpp"

namespace orvane::core {
namespace {

constexpr std::string_view kDefaultPostType = "application/x-www-form-urlencoded";

proto::EngineError unsupported(const base::Url& url) {
  return proto::EngineError::invalid("unsupported protocol: " + base::ascii_lower(url.scheme()));
}

bool is_remote_kind(proto::DownloadKind kind) {
  return kind == proto::DownloadKind::Ftp || kind == proto::DownloadKind::Sftp;
}

struct ProxyParts {
  std::string stored;  // without the password
  std::optional<std::string> password;
};

proto::Result<ProxyParts> split_proxy(const std::string& text) {
  auto url = base::Url::parse(text);
  static constexpr std::array<std::string_view, 4> kSchemes{"http", "https", "socks5", "socks5h"};
  if (!url || url->hostname().empty() ||
      std::find(kSchemes.begin(), kSchemes.end(), url->scheme()) == kSchemes.end()) {
    return std::unexpected(proto::EngineError::invalid("invalid proxy"));
  }
  if (url->password().empty()) return ProxyParts{text, std::nullopt};
  ProxyParts parts;
  parts.password = base::url_detail::percent_decode(url->password());
  auto stored = *url;
  (void)stored.set_password("");
  parts.stored = stored.href();
  return parts;
}

// error is written on failure alone, so the caller reads it when the result is none. A query that
// runs but finds no builtin queue is turned into an error too.
std::optional<std::int64_t> main_queue(Database& db, proto::EngineError& error) {
  auto st = db.prepare("SELECT id FROM queues WHERE builtin=1 ORDER BY id LIMIT 1");
  if (!st) {
    error = st.error();
    return std::nullopt;
  }
  auto row = st->step();
  if (!row || !*row) {
    error = row ? proto::EngineError::db(std::string(kNoRowsText)) : row.error();
    return std::nullopt;
  }
  auto id = st->column_int64(0);
  if (!id) {
    error = id.error();
    return std::nullopt;
  }
  return *id;
}

// Everything the insert and its extras store, checked before any of it is written.
struct NewRow {
  std::string id;
  std::string url;
  proto::DownloadKind kind = proto::DownloadKind::Http;
  std::string filename;
  std::string dir;
  std::int64_t category = 0;
  std::int64_t queue = 0;
  std::optional<std::string> headers_json;
  std::optional<std::string> mirrors_json;
  std::optional<ChecksumSpec> checksum;
  std::optional<std::string> proxy;
  std::optional<std::string> post_body;
  std::string post_type;
  DownloadSecrets secrets;
};

std::optional<std::int64_t> opt_int(const auto& v) {
  return v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v)) : std::nullopt;
}

proto::Result<void> store_row(Database& db, const NewRow& r, const proto::AddParams& p,
                              const std::optional<std::string>& media_json, std::int64_t added_at) {
  // The values are given by position and must follow the order of NewDownload's members. The
  // checksum and the POST body are set by name below, when present.
  NewDownload row{r.id, r.url, p.referer, r.filename, r.dir, r.category, r.queue, opt_int(p.connections),
                  opt_int(p.speed_limit), p.description, r.headers_json, added_at, r.kind, media_json,
                  r.mirrors_json, std::nullopt, r.proxy, std::nullopt};
  if (r.checksum) row.checksum = StoredChecksum{r.checksum->algorithm, r.checksum->digest};
  if (r.post_body) row.post = StoredPostBody{*r.post_body, r.post_type};
  return insert_download(db, row);
}

}  // namespace

// Normalizing works on the text alone, so links are not resolved. "/data/a/../b/" becomes
// "/data/b/" and then "/data/b", which keeps one folder from being stored with and without the
// slash; the size test keeps "/" itself from becoming empty.
proto::Result<std::string> absolute_caller_dir(const std::string& dir) {
  const std::filesystem::path path(dir);
  if (!is_absolute_category_dir(dir)) {
    return std::unexpected(proto::EngineError::invalid("the folder must be an absolute path: " + dir));
  }
  auto normal = path.lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Header names ignore case, so "Cookie" and "COOKIE" must both be caught; a name missed here would
// have its value written to the database by read_extras.
bool is_secret_header(std::string_view name) {
  const auto lower = base::ascii_lower(name);
  return lower == "cookie" || lower == "authorization" || lower == "proxy-authorization";
}

// Names or values that do not pass the checks are left out without an error. Names are lowered so
// that spellings of one header meet in one entry: a given "Cookie" header becomes "cookie" and the
// cookies argument then replaces it, as referer does for its own.
std::map<std::string, std::string> header_pairs_to_map(const std::map<std::string, std::string>& headers,
                                                       const std::optional<std::string>& cookies,
                                                       const std::optional<std::string>& referer) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    if (is_valid_header_name(name) && is_valid_header_value(value)) out.insert_or_assign(base::ascii_lower(name), value);
  }
  if (cookies && is_valid_header_value(*cookies)) out.insert_or_assign("cookie", *cookies);
  if (referer && is_valid_header_value(*referer)) out.insert_or_assign("referer", *referer);
  return out;
}

proto::Result<std::string> ManagerCore::target_dir(std::int64_t category_id) {
  auto categories = with_database([](Database& db) { return list_categories(db); });
  if (!categories) return std::unexpected(categories.error());
  return target_dir_among(*categories, category_id);
}

// An unknown category gives the base folder, a category's own folder comes next, and then a
// builtin one other than "other" gets a subfolder if the setting is on. A builtin category named
// "music" under "/dl" gives "/dl/Music"; with the setting off it gives "/dl".
std::string ManagerCore::target_dir_among(const std::vector<proto::Category>& categories, std::int64_t category_id) {
  const std::filesystem::path base = setting(keys::kDownloadDir);
  const auto it = std::find_if(categories.begin(), categories.end(),
                               [&](const proto::Category& c) { return c.id == category_id; });
  if (it == categories.end()) return base.string();
  if (it->dir && !it->dir->empty()) return *it->dir;
  const bool on = setting(keys::kDownloadSubdirByCategory);
  if (on && it->builtin && it->name != "other" && !it->name.empty()) {
    std::string sub = it->name;
    sub[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sub[0])));
    return (base / sub).string();
  }
  return base.string();
}

boost::asio::awaitable<proto::Result<std::string>> ManagerCore::add_without_media_options(proto::AddParams params) {
  co_return co_await add(std::move(params), std::nullopt);
}

// A batch of one. Without an error the request has been stored and announced, so ids holds one id
// and front is valid. An error can also come from reading the new row back, in which case the
// download exists although the caller gets no id.
boost::asio::awaitable<proto::Result<std::string>> ManagerCore::add(proto::AddParams p, std::optional<proto::MediaOptions> media) {
  std::vector<AddRequest> one;
  one.push_back({std::move(p), std::move(media)});
  auto added = co_await add_requests(std::move(one));
  if (added.error) co_return std::unexpected(std::move(*added.error));
  co_return std::move(added.ids.front());
}

boost::asio::awaitable<proto::Result<std::vector<proto::AddParams>>> ManagerCore::resolve_by_plugins(
    proto::AddParams request) {
  // Named and moved in: g++ 12 destroys an aggregate temporary in a co_await twice.
  plugins::ResolveServices services{data_dir_, {http_client(), executor_}, blocking_};
  co_return co_await plugins::resolve_add_request(std::move(services), std::move(request));
}

boost::asio::awaitable<ManagerCore::AddedBatch> ManagerCore::add_many(std::vector<proto::AddParams> items) {
  std::vector<AddRequest> requests;
  requests.reserve(items.size());
  for (auto& p : items) requests.push_back({std::move(p), std::nullopt});
  co_return co_await add_requests(std::move(requests));
}

namespace {

// The rows of a batch stored in one commit: the first part, and the most once the parts have grown.
constexpr std::size_t kFirstAddPart = 8;
constexpr std::size_t kLargestAddPart = 128;

// What every add of one batch looks up once.
struct AddLookups {
  // Both stay empty until an item needs them and are then kept for the rest of the batch, so later
  // changes to categories or queues are not seen by it.
  std::optional<std::vector<proto::Category>> categories;
  std::optional<std::int64_t> main_queue;
};

// An item checked and ready to store.
struct Prepared {
  NewRow row;
  // Points into the requests vector of add_requests, which must not be resized while the part is
  // in use.
  const proto::AddParams* params = nullptr;
  std::optional<std::string> media_json;
};

// The address, with its password hidden like the login headers ("user:***@"), and the kind.
proto::Result<void> read_address(const proto::AddParams& p, NewRow& r) {
  auto url = base::Url::parse(base::trim(p.url));
  if (!url) return std::unexpected(proto::EngineError::invalid("invalid URL"));
  auto hidden = hide_password(url->href());
  r.url = std::move(hidden.shown);
  r.secrets.url_password = std::move(hidden.password);
  // The address must imply a kind even when the caller names one. The given kind then replaces it,
  // as long as both or neither are FTP or SFTP: an https address may be taken as Media but not as
  // Ftp, and an ftp address not as Http.
  const auto implied = download_kind_from_url(r.url);
  if (!implied) return std::unexpected(unsupported(*url));
  r.kind = *implied;
  if (p.kind) {
    if (is_remote_kind(*p.kind) != is_remote_kind(*implied)) return std::unexpected(unsupported(*url));
    r.kind = *p.kind;
  }
  return {};
}

// Needs the address and kind that read_address has filled in. A name from the caller goes first, a
// torrent takes its display name, and "download" is the last resort when the address yields none.
std::string filename_of(const proto::AddParams& p, const NewRow& r) {
  if (p.filename) return sanitize_filename(*p.filename);
  if (r.kind == proto::DownloadKind::Torrent) return torrent_display_name(r.url);
  if (auto from_url = filename_from_url(r.url)) return sanitize_filename(*from_url);
  return "download";
}

// The category, the folder and the queue: given, or from the batch's lookups.
proto::Result<void> choose_place(ManagerCore& m, const proto::AddParams& p, NewRow& r, AddLookups& lookups) {
  // With both category and folder given, no list is loaded. The two dereferences of the list below
  // are reached when one of them is missing, which is the case covered here.
  if ((!p.category || !p.dir) && !lookups.categories) {
    auto categories = m.with_database([](Database& db) { return list_categories(db); });
    if (!categories) return std::unexpected(categories.error());
    lookups.categories = std::move(*categories);
  }
  r.category = p.category ? *p.category : match_category(*lookups.categories, r.url, r.filename, std::nullopt, std::nullopt);
  if (p.dir) {
    auto dir = absolute_caller_dir(*p.dir);
    if (!dir) return std::unexpected(dir.error());
    r.dir = std::move(*dir);
  } else {
    r.dir = m.target_dir_among(*lookups.categories, r.category);
  }
  if (p.queue) {
    r.queue = *p.queue;
    return {};
  }
  if (!lookups.main_queue) {
    proto::EngineError error = proto::EngineError::db(std::string(kNoRowsText));
    auto queue = m.with_database([&](Database& db) { return main_queue(db, error); });
    if (!queue) return std::unexpected(error);
    lookups.main_queue = *queue;
  }
  r.queue = *lookups.main_queue;
  return {};
}

// The extras are checked before the row exists, so a refused add leaves nothing behind.
proto::Result<void> read_extras(const proto::AddParams& p, NewRow& r) {
  if (p.mirrors) {
    json::Value kept = json::Value::array();
    for (const auto& m : *p.mirrors) {
      if (m.starts_with("http://") || m.starts_with("https://")) kept.push_back(hide_mirror_password(m, r.secrets));
    }
    if (!kept.empty()) r.mirrors_json = json::dump(kept);
  }
  if (p.checksum && !base::trim(*p.checksum).empty()) {
    auto spec = parse_checksum_spec(base::trim(*p.checksum));
    if (!spec) return std::unexpected(spec.error());
    r.checksum = std::move(*spec);
  }
  if (p.proxy && !p.proxy->empty()) {
    auto parts = split_proxy(*p.proxy);
    if (!parts) return std::unexpected(parts.error());
    r.proxy = std::move(parts->stored);
    r.secrets.proxy_password = std::move(parts->password);
  }
  if (p.post_data) {
    auto body = base::base64_decode(*p.post_data);
    if (!body) return std::unexpected(proto::EngineError::invalid("post_data is not base64"));
    r.post_body = std::move(*body);
    r.post_type = p.post_type.value_or(std::string(kDefaultPostType));
  }
  if (p.headers) {
    json::Value stored = json::Value::object();
    // The names of secret headers stay in the row with a null value. secrets_marked takes a null
    // as the sign that the real value is held elsewhere.
    for (const auto& [name, value] : *p.headers) {
      if (is_secret_header(name)) {
        r.secrets.headers.insert_or_assign(name, value);
        stored[name] = nullptr;  // the value lives in the credential store
      } else {
        stored[name] = value;
      }
    }
    r.headers_json = json::dump(stored);
  }
  return {};
}

// Every check of an item before its row is stored.
proto::Result<Prepared> prepare_add(ManagerCore& m, const proto::AddParams& p, const std::optional<proto::MediaOptions>& media,
                                    AddLookups& lookups) {
  // The order matters: the file name depends on the address and kind, and the category match on
  // the file name. The id is made last, for an item that has passed the checks.
  Prepared item;
  item.params = &p;
  item.media_json = media ? std::optional<std::string>(media->to_json_text()) : std::nullopt;
  NewRow& r = item.row;
  if (auto read = read_address(p, r); !read) return std::unexpected(read.error());
  r.filename = filename_of(p, r);
  if (auto placed = choose_place(m, p, r, lookups); !placed) return std::unexpected(placed.error());
  if (auto extras = read_extras(p, r); !extras) return std::unexpected(extras.error());
  r.id = base::new_id();
  return item;
}

// One transaction for the part; each row in a savepoint of its own, so that a row refused halfway
// leaves nothing of itself and the rows before it stay. The number of rows stored; `error` the
// reason of the first refused.
std::size_t store_part(ManagerCore& m, const std::vector<Prepared>& part, std::int64_t added_at,
                       std::optional<proto::EngineError>& error) {
  // Breaking out of the loop below still returns success to Transaction::run, so the rows before a
  // refused one are committed. Returning an error, as for a failed savepoint statement, gives up
  // the whole part.
  std::size_t stored_rows = 0;
  auto stored = m.with_database([&](Database& db) {
    return Transaction::run(db, [&]() -> proto::Result<void> {
      for (const auto& item : part) {
        const NewRow& r = item.row;
        // Two rows of one torrent would share its side files and its place in the session.
        if (r.kind == proto::DownloadKind::Torrent && torrent_download_with_url(db, r.url)) {
          // The lookup runs inside the transaction, so it also finds a torrent stored earlier in
          // this same part.
          error = proto::EngineError::invalid("this torrent is already in the list");
          break;
        }
        if (auto begun = db.exec("SAVEPOINT add_row"); !begun) return begun;
        if (auto inserted = store_row(db, r, *item.params, item.media_json, added_at); !inserted) {
          (void)db.exec("ROLLBACK TO add_row");
          (void)db.exec("RELEASE add_row");
          // error may already hold the reason of a later item that failed its checks. The row
          // refused here comes earlier in the batch, so its reason takes the place of that one.
          error = std::move(inserted.error());
          break;
        }
        if (auto released = db.exec("RELEASE add_row"); !released) return released;
        ++stored_rows;
      }
      return {};
    });
  });
  if (stored) return stored_rows;
  error = std::move(stored.error());
  return 0;
}

AddPlacement placement_of(const proto::AddParams& p) {
  // confirm outranks start, so with both set the placement is Confirm. A missing start means
  // StartNow; it takes an explicit false to get Enqueue.
  if (p.confirm.value_or(false)) return AddPlacement::Confirm;
  if (p.start && !*p.start) return AddPlacement::Enqueue;
  return AddPlacement::StartNow;
}

}  // namespace

boost::asio::awaitable<ManagerCore::AddedBatch> ManagerCore::add_requests(std::vector<AddRequest> requests) {
  AddedBatch out;
  AddLookups lookups;
  std::vector<Prepared> part;
  part.reserve(std::min(requests.size(), kLargestAddPart));
  out.ids.reserve(requests.size());
  // The batch is stored a part at a time, the first parts small: the probes of the first rows
  // start while the rest is still checked and stored, instead of after the whole batch.
  const std::int64_t added_at = std::max<std::int64_t>(timers_->unix_millis(), 0);
  std::size_t size = kFirstAddPart;
  // next moves on by the size just used before the size doubles: parts of 8, 16, 32, 64, 128 and
  // then 128 again. Thirty requests go in as 8, 16 and 6. An error ends the loop after the current
  // part has been stored.
  for (std::size_t next = 0; next < requests.size() && !out.error; next += size, size = std::min(2 * size, kLargestAddPart)) {
    part.clear();
    // The first refused item ends the batch; those before it are still added.
    for (std::size_t i = next; i < std::min(requests.size(), next + size); ++i) {
      auto item = prepare_add(*this, requests[i].params, requests[i].media, lookups);
      if (!item) {
        out.error = std::move(item.error());
        break;
      }
      // Secrets are kept before the row is stored, so the probe queued for a stored row finds them
      // in place. The price is the clean-up below for rows that were refused.
      co_await keep_add_secrets(item->row.id, item->row.secrets);
      part.push_back(std::move(*item));
    }
    const std::size_t stored = store_part(*this, part, added_at, out.error);
    // Stored rows are the first ones of the part, so the rest, from index stored on, have no row
    // and their secrets are dropped. Announcing follows the commit, because announce_added reads
    // the row back.
    for (std::size_t i = stored; i < part.size(); ++i) co_await drop_add_secrets(part[i].row.id, part[i].row.secrets);
    for (std::size_t i = 0; i < stored; ++i) announce_added(part[i].row.id, *part[i].params, out);
  }
  co_return out;
}

boost::asio::awaitable<void> ManagerCore::keep_add_secrets(const std::string& id, const DownloadSecrets& secrets) {
  if (secrets.empty()) co_return;
  // Put into secrets_ first, so that they can be found there while the write to the credential
  // store is under way.
  secrets_.put(id, secrets);
  co_await store_secrets(id, secrets);
}

boost::asio::awaitable<void> ManagerCore::drop_add_secrets(const std::string& id, const DownloadSecrets& secrets) {
  if (secrets.empty()) co_return;
  secrets_.forget(id);
  (void)co_await secrets_.remove_stored(id);
}

void ManagerCore::announce_added(const std::string& id, const proto::AddParams& p, AddedBatch& out) {
  if (p.cookies && !p.cookies->empty()) book_.set_cookies(id, *p.cookies);
  // A row that cannot be read back is still stored: its probe runs, the caller hears the error.
  if (auto added = get_download(id)) {
    emit(proto::event::DownloadAdded{std::move(*added)});
  } else if (!out.error) {
    out.error = std::move(added.error());
  }
  // The last three flags say whether the caller chose the name, the category and the folder, in
  // that order.
  queue_probe({id, placement_of(p), p.filename.has_value(), p.category.has_value(), p.dir.has_value()});
  out.ids.push_back(id);
}

// ---- secrets ----

bool ManagerCore::secrets_marked(const std::string& id) {
  // A hit here spares the database read. Otherwise the row is searched for the marks an add
  // leaves: a null header value, a proxy user name without a password, or a hidden password in the
  // address or a mirror. A row that cannot be read counts as unmarked.
  if (secrets_.holds(id)) return true;
  return with_database([&](Database& db) {
    auto row = stored_secret_columns(db, id);
    if (!row) return false;
    if (const auto& headers = row->headers_json; headers && *headers) {
      if (auto parsed = json::parse(**headers); parsed && parsed->is_object()) {
        for (const auto& item : parsed->items()) {
          if (item.value().is_null()) return true;
        }
      }
    }
    if (const auto& proxy = row->proxy; proxy && *proxy) {
      if (auto url = base::Url::parse(**proxy); url && !url->username().empty() && url->password().empty()) return true;
    }
    const auto& url = row->url;
    const auto& mirrors = row->mirrors_json;
    return url && mirrors && stores_hidden_password(*url, *mirrors);
  });
}

std::optional<std::string> ManagerCore::download_proxy(const std::string& id) {
  return download_proxy(id, with_database([&](Database& db) { return stored_proxy(db, id); }));
}

std::optional<std::string> ManagerCore::download_proxy(const std::string& id, std::optional<std::string> stored) {
  if (!stored || stored->empty()) return std::nullopt;
  auto url = base::Url::parse(*stored);
  // A user name without a password marks a password kept in the credential store.
  if (!url || url->username().empty() || !url->password().empty()) return stored;
  const auto secrets = secrets_.get(id, true);
  // A proxy may have been given with a user name and no password at all; none is held for it then
  // and the stored text is used as it is.
  if (!secrets.proxy_password) return stored;
  if (!url->set_password(*secrets.proxy_password)) return stored;
  return url->href();
}

}  // namespace orvane::core
