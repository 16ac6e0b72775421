#pragma once
// Passwords written into a download's addresses ("http://user:pw@host/f"). The stored and shown
// address carries "***" in the password's place; the password itself is kept with the download's
// other secrets and put back only for the transfer.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

inline constexpr std::string_view kHiddenPassword = "***";

struct HiddenPassword {
  std::string shown;                    // the address with "***" for its password
  std::optional<std::string> password;  // as written in the address (percent-encoded); none: there was none
};

// `address` with its password hidden. An address that does not parse, or has no password, comes
// back unchanged.
HiddenPassword hide_password(std::string_view address);

// Whether `address` carries the hidden password's mark.
bool has_hidden_password(std::string_view address);

// `shown` with `password` in place of the mark; without any password when it is unknown.
std::string revealed_address(std::string_view shown, const std::optional<std::string>& password);

// `address` without user name and password: the form of an address a server led to.
std::string without_userinfo(std::string_view address);

}  // namespace orvane::core
