#pragma once
// The site grabber's records: the configuration of a run (also the stored form of a project), a
// saved project, and the parameters of the "grabber" methods. The results of a run
// (`GrabbedFile`, `GrabResults`) are in records.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace orvane::proto {

struct GrabberConfig {
  std::string start_url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::uint8_t depth = 0;
  bool same_domain = false;
  std::vector<std::string> types;       // names of categories whose extensions are wanted
  std::vector<std::string> extensions;  // further extensions, with or without a leading dot
  std::optional<std::string> include_regex;
  std::optional<std::string> exclude_regex;
  std::uint32_t max_pages = 0;
  std::uint32_t delay_ms = 0;
  bool respect_robots = false;
  std::optional<std::string> name;  // the project a run stamps
  std::optional<std::uint64_t> min_size;
  std::optional<std::uint64_t> max_size;

  bool operator==(const GrabberConfig&) const = default;
};

struct GrabberProject {
  std::int64_t id = 0;
  std::string name;
  GrabberConfig config;
  std::optional<std::int64_t> last_run_at;

  bool operator==(const GrabberProject&) const = default;
};

struct GrabberProjectSaveParams {
  std::optional<std::int64_t> id;  // none: a new project
  std::string name;
  GrabberConfig config;
};

struct JobParams {
  std::string job;
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::GrabberConfig> {
  using G = proto::GrabberConfig;
  static constexpr std::string_view name = "GrabberConfig";
  // The two size bounds may be left off the end of the array form.
  static const auto& fields() {
    static const auto f = std::tuple{
        required<&G::start_url>("start_url"),
        optional<&G::username>("username"),
        optional<&G::password>("password"),
        required<&G::depth>("depth"),
        required<&G::same_domain>("same_domain"),
        required<&G::types>("types"),
        required<&G::extensions>("extensions"),
        optional<&G::include_regex>("include_regex"),
        optional<&G::exclude_regex>("exclude_regex"),
        required<&G::max_pages>("max_pages"),
        required<&G::delay_ms>("delay_ms"),
        required<&G::respect_robots>("respect_robots"),
        optional<&G::name>("name"),
        defaulted<&G::min_size>("min_size", std::nullopt),
        defaulted<&G::max_size>("max_size", std::nullopt),
    };
    return f;
  }
};

template <>
struct RecordSpec<proto::GrabberProject> {
  using G = proto::GrabberProject;
  static constexpr std::string_view name = "GrabberProject";
  static const auto& fields() {
    static const auto f = std::tuple{required<&G::id>("id"), required<&G::name>("name"),
                                     required<&G::config>("config"), optional<&G::last_run_at>("last_run_at")};
    return f;
  }
};

template <>
struct RecordSpec<proto::GrabberProjectSaveParams> {
  using G = proto::GrabberProjectSaveParams;
  static constexpr std::string_view name = "GrabberProjectSaveParams";
  static const auto& fields() {
    static const auto f =
        std::tuple{optional<&G::id>("id"), required<&G::name>("name"), required<&G::config>("config")};
    return f;
  }
};

template <>
struct RecordSpec<proto::JobParams> {
  using G = proto::JobParams;
  static constexpr std::string_view name = "JobParams";
  static const auto& fields() {
    static const auto f = std::tuple{required<&G::job>("job")};
    return f;
  }
};

}  // namespace orvane::json
