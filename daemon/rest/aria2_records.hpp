#pragma once
// The engine's downloads in the terms of the aria2-compatible endpoint: GIDs, status objects,
// the files array, add options, speed texts and the paging of the list methods. Pure functions;
// the method switch reads the engine and hands the records in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "proto/add_params.hpp"
#include "proto/records.hpp"

namespace orvane::daemon::rest::aria2 {

// What one JSON-RPC message of the endpoint is read as: `id` (null when absent), `method` (the
// empty text unless a text), `params` (an empty array unless an array).
struct Message {
  json::Value id;
  std::string method;
  json::Value params = json::Value::array();
};
Message read_message(const json::Value& message);

// {"code":1,"message":...}: every error of the endpoint.
json::Value error_object(std::string_view message);

std::string strip_char(std::string_view text, char c);

// The download id without its dashes, last 16 characters.
std::string gid_of(std::string_view id);

// Exactly 16 hexadecimal digits, either case.
bool gid_is_valid(std::string_view gid);

enum class Group : std::uint8_t { Active, Waiting, Stopped };

std::string_view status_of(proto::DownloadState state);
Group group_of(proto::DownloadState state);
// The states of a group in the order the list operation is handed them.
std::vector<proto::DownloadState> states_of(Group group);

// The live figures of a running transfer; zero when it does not run.
struct LiveFigures {
  std::uint64_t speed = 0;
  std::uint32_t connections = 0;
};

// The status object; `keys`, when it is a non-empty array, keeps only the members it names.
json::Value status_object(const proto::Download& download, LiveFigures live, const json::Value& keys);

// The one-element files array.
json::Value files_of(const proto::Download& download);

// [{"status":"used","uri":url}], the address with any password shown as "***".
json::Value uris_of(const proto::Download& download);

// The options object of "aria2.addUri" (anything but an object counts as none) for `uri`.
proto::AddParams add_options(std::string uri, const json::Value& options);

// "512K", "2 m", "+7": bytes per second. Fails on anything else, and on a product beyond 64 bits.
std::optional<std::uint64_t> parse_speed(std::string_view text);

// The window of "aria2.tellWaiting"/"aria2.tellStopped" over `items`; a negative offset counts
// from the end and walks backwards.
json::Value page_window(const json::Value& items, const json::Value& offset, const json::Value& count);

// How many of `downloads` are in `group`, as decimal text.
std::string count_in_group(const std::vector<proto::Download>& downloads, Group group);

}  // namespace orvane::daemon::rest::aria2
