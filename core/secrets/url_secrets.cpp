#include "core/secrets/url_secrets.hpp"

#include "base/url.hpp"

namespace orvane::core {
namespace {

// Only an "@" ends a user name or password in an address: without one there is nothing to hide
// and the parse (most of the cost of showing a list of downloads) can be skipped.
bool can_hold_userinfo(std::string_view address) { return address.find('@') != std::string_view::npos; }

}  // namespace

HiddenPassword hide_password(std::string_view address) {
  if (!can_hold_userinfo(address)) return {std::string(address), std::nullopt};
  auto url = base::Url::parse(address);
  if (!url || url->password().empty()) return {std::string(address), std::nullopt};
  HiddenPassword hidden{{}, std::string(url->password())};
  (void)url->set_password(kHiddenPassword);
  hidden.shown = url->href();
  return hidden;
}

bool has_hidden_password(std::string_view address) {
  auto url = base::Url::parse(address);
  return url && url->password() == kHiddenPassword;
}

std::string revealed_address(std::string_view shown, const std::optional<std::string>& password) {
  auto url = base::Url::parse(shown);
  if (!url || url->password() != kHiddenPassword) return std::string(shown);
  (void)url->set_password(password.value_or(""));
  return url->href();
}

std::string without_userinfo(std::string_view address) {
  if (!can_hold_userinfo(address)) return std::string(address);
  auto url = base::Url::parse(address);
  if (!url || !url->has_credentials()) return std::string(address);
  return url->without_credentials().href();
}

}  // namespace orvane::core
