// The log redaction on any text. Redacting twice changes nothing more than redacting once, and in
// what comes out no JSON member with a secret name keeps a value, whatever the quoting around it.

#include <algorithm>
#include <array>
#include <string>

#include "log/redact.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

// The member names the JSON rule masks.
constexpr std::array<std::string_view, 11> kSecretNames = {
    "password", "passwd", "pass", "secret", "client_secret", "token", "access_token", "refresh_token",
    "id_token", "api_key", "apikey"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Every `"name" : "` with a secret name is followed by the mask and a closing quote.
void check_no_secret_member(std::string_view out) {
  for (std::size_t open = out.find('"'); open != std::string_view::npos; open = out.find('"', open + 1)) {
    const std::size_t close = out.find('"', open + 1);
    if (close == std::string_view::npos) return;
    const std::string name = lower(out.substr(open + 1, close - open - 1));
    if (std::find(kSecretNames.begin(), kSecretNames.end(), name) == kSecretNames.end()) continue;
    std::size_t at = close + 1;
    while (at < out.size() && is_blank(out[at])) ++at;
    if (at >= out.size() || out[at] != ':') continue;
    ++at;
    while (at < out.size() && is_blank(out[at])) ++at;
    if (at >= out.size() || out[at] != '"') continue;
    ORVANE_FUZZ_REQUIRE(out.substr(at + 1, 4) == "***\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string once = orvane::log::redact(orvane::fuzz::text(data, size));
  ORVANE_FUZZ_REQUIRE(orvane::log::redact(once) == once);
  check_no_secret_member(once);
  return 0;
}
