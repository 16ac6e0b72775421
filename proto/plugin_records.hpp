#pragma once
// Plugins as clients see them: the manifest a plugin declares, and the parameters of its install.

#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace orvane::proto {

struct PluginInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> matches;  // host patterns or schemes ("magnet:") of the addresses it serves
  std::vector<std::string> hosts;    // host patterns its fetches may reach
  std::string file;                  // its file in the plugins folder; the engine's, never the manifest's
};

struct PluginInstallParams {
  std::string path;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::PluginInfo> {
  using P = proto::PluginInfo;
  static constexpr std::string_view name = "PluginInfo";
  static const auto& fields() {
    static const auto f =
        std::tuple{required<&P::id>("id"),           required<&P::name>("name"),
                   required<&P::version>("version"), defaulted<&P::description>("description"),
                   required<&P::matches>("matches"), defaulted<&P::hosts>("hosts"),
                   defaulted<&P::file>("file")};
    return f;
  }
};

template <>
struct RecordSpec<proto::PluginInstallParams> {
  using P = proto::PluginInstallParams;
  static constexpr std::string_view name = "PluginInstallParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::path>("path")};
    return f;
  }
};

}  // namespace orvane::json
