#pragma once
// The transfer kinds, one row each: the addresses that imply the kind and how its transfer is
// built. A new kind is its name in proto's kind vocabulary and a row here.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/torrent/service.hpp"
#include "core/transfer/run.hpp"
#include "proto/records.hpp"

namespace orvane::core {

// What the kinds' transfers are built from.
struct KindServices {
  std::shared_ptr<Timers> timers;
  BlockingPool* pool = nullptr;
  transfer::SegmentedEngine engine;
  std::filesystem::path data_dir;            // known hosts, helpers
  std::shared_ptr<TorrentService> torrents;  // none: no torrent transfers
};

// An address whose scheme is one of `schemes` and, when `suffixes` are given, whose text after
// "://" up to its query or fragment ends in one of them (compared without case).
struct AddressRule {
  std::vector<std::string_view> schemes;
  std::vector<std::string_view> suffixes;
};

struct TransferKindRow {
  proto::DownloadKind kind;
  std::vector<AddressRule> addresses;  // none: no address implies the kind
  // The kind's transfer; an empty one when the services lack what it needs.
  transfer::KindTransfer (*make)(const KindServices& services);
};

std::span<const TransferKindRow> transfer_kind_rows();

// The kind an address implies; a rule naming suffixes wins over one naming only the scheme, so an
// "https" address ending in ".torrent" is a torrent. None for an address no rule takes.
std::optional<proto::DownloadKind> download_kind_from_url(std::string_view url);

// Every kind's transfer built from `services`, for the runner.
transfer::TransferKinds make_transfer_kinds(const KindServices& services);

}  // namespace orvane::core
