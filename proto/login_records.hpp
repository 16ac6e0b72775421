#pragma once
// Site logins as clients see them, and the parameters that save one. No record here ever carries a
// password back to a client.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.hpp"

namespace orvane::proto {

// One row of "logins.list".
struct SiteLogin {
  std::int64_t id = 0;
  std::string pattern;
  std::string username;
  // The user allows the password in clear text (Basic over plain http); off unless asked for.
  bool cleartext = false;
};

struct LoginSetParams {
  std::optional<std::int64_t> id;  // none: a new login
  std::string pattern;
  std::string username;
  std::optional<std::string> password;  // none: the stored password stays
  std::optional<bool> cleartext;        // none: a new login refuses clear text, a saved one keeps its choice
};

}  // namespace orvane::proto

namespace orvane::json {

template <>
struct RecordSpec<proto::SiteLogin> {
  using P = proto::SiteLogin;
  static constexpr std::string_view name = "SiteLogin";
  static const auto& fields() {
    static const auto f = std::tuple{required<&P::id>("id"), required<&P::pattern>("pattern"),
                                     required<&P::username>("username"), defaulted<&P::cleartext>("cleartext", false)};
    return f;
  }
};

template <>
struct RecordSpec<proto::LoginSetParams> {
  using P = proto::LoginSetParams;
  static constexpr std::string_view name = "LoginSetParams";
  static const auto& fields() {
    static const auto f = std::tuple{optional<&P::id>("id"), required<&P::pattern>("pattern"),
                                     required<&P::username>("username"), optional<&P::password>("password"),
                                     optional<&P::cleartext>("cleartext")};
    return f;
  }
};

}  // namespace orvane::json
