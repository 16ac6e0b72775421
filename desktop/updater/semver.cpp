/*
 * Parses version text into three numbers and two identifier lists, writes it back, and orders
 * versions. Parsing cuts from the right end, first the build part, then the pre-release, then the
 * numbers, and one malformed piece rejects the whole text. Comparison works on the stored strings
 * and also backs the equality operator, so two versions are equal only if nothing in the order
 * tells them apart.
 */
#include "desktop/updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace orvane::desktop::updater {

namespace {

// Empty text is not a number, so a caller may look at s[0] after a true result.
bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// "0" passes and "01" does not. A value past 64 bits, such as 18446744073709551616, is out of
// range for from_chars and gives nullopt instead of wrapping.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// "rc.1" gives {"rc", "1"}; "rc." and "a..b" fail on the empty identifier. With `pre`, "01" is
// refused but "01a" passes, as it is not all digits.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return std::nullopt;
    }
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers compare as numbers and sort before alphanumeric ones, which compare as bytes.
std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      // Without leading zeros the longer number is the larger; build parts may have them.
      std::string_view x = a[i], y = b[i];
      // For "000" the search finds nothing and returns npos; the min cuts that to the size,
      // leaving an empty view, the shortest and so the smallest number.
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      // Comparing digits as text cannot overflow, however long they are: "10" beats "9" by length,
      // and at equal length byte order is numeric order.
      c = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
      // "01" and "1" have the same value; the longer spelling ranks higher, so different texts
      // never compare equal.
      if (c == 0) c = a[i].size() <=> b[i].size();
    } else if (an != bn) {
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // When all shared positions tie, the longer list is higher: rc.1 comes after rc, and an empty
  // list is lowest.
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  // The build part goes first because it may contain dashes: 1.0.0+a-b has no pre-release.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; in 1.0.0-x-y the pre-release is the single identifier "x-y".
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::string Version::text() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  // An empty list writes nothing, not even its lead character.
  auto join = [&out](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A pre-release is lower than the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_ids(a.pre, b.pre); c != 0) return c;
  return compare_ids(a.build, b.build);
}

}  // namespace orvane::desktop::updater
