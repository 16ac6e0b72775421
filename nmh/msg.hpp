#pragma once
// The browser extension's messages: thirteen kinds, read strictly (no foreign keys, no conversion
// between JSON types) with one fixed error text for the first problem found.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/read.hpp"
#include "proto/records.hpp"

namespace orvane::nmh {

using Text = std::optional<std::string>;

struct BatchItem {
  std::string url;
  Text filename;
  bool operator==(const BatchItem&) const = default;
};

struct Ping {};
struct GetRecent {};
struct GetSettings {};
struct OpenApp {};

struct AddDownload {
  std::string url;
  Text filename, referer, cookies, user_agent;
  std::optional<std::uint64_t> size;
  Text post_data, post_type, proxy;
  std::optional<bool> hold;
};

struct AddBatch {
  std::vector<BatchItem> items;
  Text referer, cookies, user_agent;
};

struct SetSiteBlocked {
  std::string host;
  bool blocked = false;
};

struct ReportMedia {
  std::string url;
  proto::DownloadKind kind = proto::DownloadKind::Http;
  Text title, page_url;
};

// The two video kinds share one shape.
struct OpenVideo {
  std::string url;
  Text referer, cookies, user_agent;
};
struct VideoFormats {
  std::string url;
  Text referer, cookies, user_agent;
};

struct AddVideo {
  std::string url;
  Text referer, cookies, user_agent, format_id;
  std::optional<std::uint32_t> quality;
  Text audio_only;
};

struct OpenLinks {
  std::string page_url;
  std::vector<std::string> links;
};

struct SetVideoButtonHidden {
  std::string host;
  bool hidden = false;
};

// In declared order: the order of the kind names in the unknown-kind text.
using Msg = std::variant<Ping, AddDownload, AddBatch, GetRecent, GetSettings, SetSiteBlocked, OpenApp, ReportMedia,
                         OpenVideo, VideoFormats, AddVideo, OpenLinks, SetVideoButtonHidden>;

// The message from its parsed value ("rid" already taken out), or the text of the first problem.
json::Read<Msg> msg_from_json_value(const json::Value& value);

}  // namespace orvane::nmh
