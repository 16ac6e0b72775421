// "torrent.details": the cached metainfo, the live statistics, the output record and the address,
// each optional, joined into one record.

#include <cmath>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "base/unicode.hpp"
#include "base/url_detail.hpp"
#include "core/names/torrent_name.hpp"
#include "core/torrent/engine.hpp"
#include "core/torrent/metainfo.hpp"
#include "platform/files.hpp"

namespace orvane::core::torrent {
namespace {

// One reading of a live torrent, so the figures agree with each other.
struct LiveFigures {
  // `stats.live` decides whether speeds and peers are read at all; without it they keep the
  // defaults below.
  TorrentStats stats;
  std::uint64_t down_speed = 0;
  std::uint64_t up_speed = 0;
  // Bytes done per file, in the engine's file order. It stays empty when the reading broke off
  // early, so check its size before indexing.
  std::vector<std::int64_t> file_done;
  std::vector<std::string> trackers;
  std::string info_hash;
  json::Value peers = json::Value::array();
};

// The engine gives rates as signed numbers; a negative one becomes 0 here, as the cast alone would
// turn it into a huge speed.
std::uint64_t speed(int rate) { return rate > 0 ? static_cast<std::uint64_t>(rate) : 0; }

// An IPv6 address gets brackets so that its own colons can't be mistaken for the one before the
// port: ::1 with port 80 becomes [::1]:80. The client name comes from the peer as raw bytes, hence
// the UTF-8 repair before it enters the JSON.
json::Value peer_record(const lt::peer_info& p) {
  std::string addr = p.ip.address().to_string();
  if (p.ip.address().is_v6()) addr = "[" + addr + "]";
  addr += ":" + std::to_string(p.ip.port());
  const auto client = base::to_valid_utf8(p.client);
  return json::Value{{"addr", addr},
                     {"client", client.empty() ? json::Value(nullptr) : json::Value(client)},
                     {"downloaded", static_cast<std::uint64_t>(std::max<std::int64_t>(p.total_download, 0))},
                     {"uploaded", static_cast<std::uint64_t>(std::max<std::int64_t>(p.total_upload, 0))}};
}

// Fills the record step by step. When the handle goes stale midway, the fields not reached yet
// keep their empty defaults and the caller still gets a usable record.
LiveFigures read_live(const lt::torrent_handle& h) {
  LiveFigures f;
  f.stats = read_stats(h);
  try {
    const auto st = h.status();
    if (f.stats.live) {
      f.down_speed = speed(st.download_rate);
      f.up_speed = speed(st.upload_rate);
    }
    // Piece granularity counts only pieces that passed their hash check and costs the engine less
    // than counting blocks.
    h.file_progress(f.file_done, lt::torrent_handle::piece_granularity);
    for (const auto& t : h.trackers()) f.trackers.push_back(base::to_valid_utf8(t.url));
    f.info_hash = lt::aux::to_hex(h.info_hashes().get_best());
    if (f.stats.live) {
      std::vector<lt::peer_info> peers;
      h.get_peer_info(peers);
      for (const auto& p : peers) {
        // A peer still connecting or shaking hands has not become a working connection yet.
        if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
        f.peers.push_back(peer_record(p));
      }
    }
  } catch (const lt::system_error&) {
    // Gone from the session between the lookup and the reading: what was read stands.
  }
  return f;
}

// Collects the `tr` parameters of a magnet link, percent-decoded; another kind of address gives an
// empty list. For `magnet:?xt=x&tr=a%3A1` the 8 characters of the prefix go, `xt=x` is passed over
// and `a:1` is collected.
std::vector<std::string> link_trackers(std::string_view url) {
  std::vector<std::string> out;
  if (!url.starts_with("magnet:?")) return out;
  std::string_view rest = url.substr(8);
  for (;;) {
    const auto amp = rest.find('&');
    // Without a further `&` this takes the whole remainder, so the last parameter is looked at
    // before the loop returns.
    const auto part = rest.substr(0, amp);
    if (part.starts_with("tr=")) out.push_back(base::to_valid_utf8(base::url_detail::percent_decode(part.substr(3))));
    if (amp == std::string_view::npos) return out;
    rest.remove_prefix(amp + 1);
  }
}

// The first occurrence keeps its place. Entries are compared exactly, so two that differ only in
// case or surrounding spaces both stay.
json::Value dedupe_nonempty(const std::vector<std::string>& entries) {
  json::Value out = json::Value::array();
  std::vector<std::string> seen;
  for (const auto& e : entries) {
    if (base::trim(e).empty() || std::find(seen.begin(), seen.end(), e) != seen.end()) continue;
    seen.push_back(e);
    out.push_back(e);
  }
  return out;
}

// No choice means every file is included, while an empty choice includes none.
bool included(std::uint64_t index, const std::optional<std::vector<std::uint64_t>>& chosen) {
  return !chosen || std::find(chosen->begin(), chosen->end(), index) != chosen->end();
}

}  // namespace

boost::asio::awaitable<json::Value> Engine::status(std::string url, std::optional<std::vector<std::uint64_t>> chosen) {
  const auto folder = config().folder;
  std::optional<Metainfo> meta;
  // A side file that can't be read or parsed leaves `meta` empty, and the record is built from the
  // other sources.
  if (auto bytes = platform::read_file(torrent_side_path(folder, url, "torrent"))) {
    if (auto read = read_metainfo(*bytes)) meta = std::move(*read);
  }
  std::optional<LiveFigures> live;
  if (auto handle = active_.find(url); handle && existing_session()) live = read_live(*handle);

  // Metainfo first, then the live torrent, then the link: removing duplicates later keeps this
  // order.
  std::vector<std::string> trackers;
  if (meta) trackers = meta->trackers;
  if (live) trackers.insert(trackers.end(), live->trackers.begin(), live->trackers.end());
  const auto from_link = link_trackers(url);
  trackers.insert(trackers.end(), from_link.begin(), from_link.end());

  json::Value files = json::Value::array();
  std::uint64_t chosen_size = 0;
  if (meta && meta->files) {
    for (std::size_t i = 0; i < meta->files->size(); ++i) {
      const auto& f = (*meta->files)[i];
      const bool in = included(i, chosen);
      if (in) chosen_size += f.size;
      // The live list can be shorter than the metainfo's; files beyond its end count as 0 bytes
      // done.
      const std::uint64_t done =
          live && i < live->file_done.size() ? static_cast<std::uint64_t>(std::max<std::int64_t>(live->file_done[i], 0)) : 0;
      files.push_back(json::Value{{"done", done}, {"included", in}, {"index", i}, {"path", f.path}, {"size", f.size}});
    }
  }

  // The live total wins; a stopped torrent falls back to the sum of its chosen files, which is 0
  // without metainfo.
  const std::uint64_t size = live ? live->stats.total : chosen_size;
  const std::uint64_t uploaded = live ? live->stats.uploaded : 0;
  std::string info_hash = meta ? meta->info_hash : live ? live->info_hash : std::string();
  std::string name = meta && meta->name ? *meta->name : torrent_display_name(url);
  const char* state = !live ? "stopped" : live->stats.finished ? "seeding" : "downloading";
  const auto output = read_torrent_output(folder, url);

  // The ratio divides by at least 1, so an unknown size gives no division by zero: 50 uploaded of
  // 200 is 0.25, 0 of 0 is 0. Only `peers` is moved out of `live`, so the speed read after it is
  // still intact.
  co_return json::Value{
      {"down_speed", live ? live->down_speed : 0},
      {"files", std::move(files)},
      {"folder", output ? json::Value(*output) : json::Value(nullptr)},
      {"info_hash", std::move(info_hash)},
      {"name", std::move(name)},
      {"peers", live ? std::move(live->peers) : json::Value::array()},
      {"ratio", static_cast<double>(uploaded) / static_cast<double>(std::max<std::uint64_t>(size, 1))},
      {"size", size},
      {"state", state},
      {"trackers", dedupe_nonempty(trackers)},
      {"up_speed", live ? live->up_speed : 0},
      {"uploaded", uploaded},
  };
}

}  // namespace orvane::core::torrent
