/*
 * Tells which download kind an address implies and builds the transfers, both from one static
 * table. An address is split into a lower-case scheme and tail, and the rows' rules are tried on
 * them in table order. The function pointer in the same row turns the shared services into that
 * kind's transfer, and make_transfer_kinds gathers the results in a map keyed by kind.
 */
#include "core/kinds/kinds.hpp"

#include <algorithm>
#include <string>

#include "base/unicode.hpp"
#include "core/ftp/entry.hpp"
#include "core/media/job.hpp"
#include "core/streams/download.hpp"

namespace orvane::core {
namespace {

using proto::DownloadKind;

transfer::RunServices kind_http_services(const KindServices& s) { return {s.timers, s.pool, s.engine}; }

transfer::KindTransfer make_torrent(const KindServices& s) {
  // Without a torrent service the transfer is empty and make_transfer_kinds leaves the kind out,
  // though its addresses are still recognised.
  if (!s.torrents) return {};
  // The lambda keeps its own shared pointer, so the service lives at least as long as the
  // transfer.
  return [torrents = s.torrents](net::SharedHttpClient client, DownloadJob job, CancellationToken cancel,
                                 std::shared_ptr<TaskProgress> progress) {
    return torrents->run(std::move(client), std::move(job), std::move(cancel), std::move(progress));
  };
}

transfer::KindTransfer make_ftp(const KindServices& s) {
  // The pool is dereferenced here, so it must be set before the kinds are built.
  return ftp::make_ftp_transfer(s.timers, *s.pool, s.engine, s.data_dir);
}

transfer::KindTransfer make_stream(const KindServices& s) {
  return streams::stream_transfer({s.data_dir, kind_http_services(s)});
}

const std::vector<TransferKindRow>& kind_rows() {
  static const std::vector<TransferKindRow> table = {
      {DownloadKind::Http, {{{"http", "https"}, {}}},
       [](const KindServices& s) { return transfer::http_transfer(kind_http_services(s)); }},
      {DownloadKind::Ftp, {{{"ftp", "ftps"}, {}}}, &make_ftp},
      {DownloadKind::Sftp, {{{"sftp"}, {}}}, &make_ftp},
      {DownloadKind::Hls, {{{"http", "https"}, {".m3u8"}}}, &make_stream},
      {DownloadKind::Dash, {{{"http", "https"}, {".mpd"}}}, &make_stream},
      {DownloadKind::Media, {},
       [](const KindServices& s) { return media_transfer({s.data_dir, kind_http_services(s)}); }},
      {DownloadKind::Torrent, {{{"magnet"}, {}}, {{"http", "https", "file"}, {".torrent"}}}, &make_torrent},
  };
  return table;
}

// The scheme of an address and the text the suffixes are matched against, both lower case; a
// magnet link has no "://". None when the address has no scheme.
struct KindAddressParts {
  std::string scheme;
  std::string tail;
};

std::optional<KindAddressParts> kind_address_parts(std::string_view url) {
  // Tested first because a magnet link may carry "://" inside a parameter. The tail stays empty,
  // so no suffix rule in the table can fit it.
  if (url.size() >= 7 && base::ascii_iequals(url.substr(0, 7), "magnet:")) return KindAddressParts{"magnet", {}};
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return KindAddressParts{base::ascii_lower(url.substr(0, sep)), base::ascii_lower(rest)};
}

bool rule_matches(const AddressRule& rule, const KindAddressParts& address) {
  if (std::ranges::find(rule.schemes, address.scheme) == rule.schemes.end()) return false;
  return rule.suffixes.empty() ||
         std::ranges::any_of(rule.suffixes, [&](std::string_view s) { return address.tail.ends_with(s); });
}

}  // namespace

std::span<const TransferKindRow> transfer_kind_rows() { return kind_rows(); }

std::optional<proto::DownloadKind> download_kind_from_url(std::string_view url) {
  const auto address = kind_address_parts(url);
  if (!address) return std::nullopt;
  std::optional<proto::DownloadKind> by_scheme;
  for (const auto& row : kind_rows()) {
    for (const auto& rule : row.addresses) {
      if (!rule_matches(rule, *address)) continue;
      if (!rule.suffixes.empty()) return row.kind;
      if (!by_scheme) by_scheme = row.kind;
    }
  }
  return by_scheme;
}

transfer::TransferKinds make_transfer_kinds(const KindServices& services) {
  transfer::TransferKinds kinds;
  for (const auto& row : kind_rows()) {
    if (auto made = row.make(services)) kinds.emplace(row.kind, std::move(made));
  }
  return kinds;
}

}  // namespace orvane::core
