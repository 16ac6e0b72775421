/*
 * Formats sizes, ids, percentages and progress for people, and reads sizes, paths, address lists
 * and text files given by the user. The formatting functions return strings and write to no
 * stream, so the caller decides where the text goes. parse_size and read_text_file refuse bad
 * input with the usage exit code and a message naming the text or path. read_text_file builds on
 * read_rest and file_error, while addresses_from_list works on text already in memory.
 */
#include "cli/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "proto/client/engine_start.hpp"

namespace orvane::cli {
namespace {

// glibc rounds an exact half to the even neighbour, as the tables want.
std::string fixed(double v, int decimals) {
  char buf[64];
  // 64 bytes are enough: the largest value passed here, about 2^64 bytes times 100 over a size of
  // 1, has 22 digits.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

bool starts_with_scheme(std::string_view line) {
  for (std::string_view scheme : {"http://", "https://", "ftp://", "ftps://", "sftp://"}) {
    if (line.starts_with(scheme)) return true;
  }
  return false;
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The unit bound keeps values past 1024 TB in TB. For 1572864 bytes v goes from 1536.0 in KB to
  // 1.5 in MB.
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{} {}", fixed(v, 1), kUnits[unit]);
}

std::string short_id(std::string_view id) {
  if (auto dash = id.rfind('-'); dash != std::string_view::npos) id.remove_prefix(dash + 1);
  return std::string(id.substr(0, 8));
}

std::string percent_text(std::uint64_t downloaded, std::optional<std::uint64_t> size) {
  if (!size || *size == 0) return "-";
  // An exact half goes to the even digit: 1 of 8 is 12.5 and prints 12%, 3 of 8 is 37.5 and prints
  // 38%.
  return fixed(static_cast<double>(downloaded) * 100.0 / static_cast<double>(*size), 0) + "%";
}

std::string progress_line(const proto::event::DownloadProgress& p, bool done) {
  std::string pct;
  if (done) {
    pct = "100.0%";
  } else if (p.size) {
    // A size of 0 is divided as 1, so 0 of 0 bytes prints 0.0% rather than NaN.
    const double total = *p.size == 0 ? 1.0 : static_cast<double>(*p.size);
    pct = fixed(static_cast<double>(p.downloaded) * 100.0 / total, 1) + "%";
  }
  // Minutes do not roll over into hours: 3725 seconds print as 62:05.
  const std::string eta = p.eta ? fmt::format("{}:{:02}", *p.eta / 60, *p.eta % 60) : std::string("--:--");
  // The trailing spaces cover what a slightly longer earlier line left behind, since a carriage
  // return erases nothing.
  return fmt::format("\r{:>6}  {} / {}  {}/s  eta {}  \u00d7{}   ", pct, human_size(p.downloaded),
                     p.size ? human_size(*p.size) : std::string("?"), human_size(p.speed), eta, p.connections);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto s = base::decode_utf8(text, i);
    if (!s.valid) {
      // Each byte of a bad sequence is escaped by itself, so FF gives \xff; the index then moves
      // past the whole sequence.
      for (std::size_t k = 0; k < s.length; ++k) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      }
    } else if ((s.code_point < 0x20 && s.code_point != '\t') || s.code_point == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(s.code_point));
    } else if (s.code_point >= 0x80 && s.code_point <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(s.code_point));
    } else {
      out.append(text.substr(i, s.length));
    }
    i += s.length;
  }
  return out;
}

CliResult<std::uint64_t> parse_size(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  auto bad = [&](std::string_view why = {}) {
    std::string message = fmt::format("bad size: {}", trimmed);
    if (!why.empty()) message += fmt::format(" ({})", why);
    return std::unexpected(CliError{std::move(message), kExitUsage});
  };
  std::string_view number = trimmed;
  double multiplier = 1;
  if (!number.empty()) {
    switch (number.back()) {
      case 'k': case 'K': multiplier = 1024.0; break;
      case 'm': case 'M': multiplier = 1048576.0; break;
      case 'g': case 'G': multiplier = 1073741824.0; break;
      default: break;
    }
    // A multiplier other than 1 also means that a suffix was found. 1.5G leaves 1.5 here and ends
    // as 1610612736.
    if (multiplier != 1) number.remove_suffix(1);
  }
  std::string_view digits = number;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes no "+" and reads "nan(...)": neither is a size.
  if (digits.empty() || digits.starts_with('+') || digits.find('(') != std::string_view::npos) return bad();
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return bad();
  }
  if (ec == std::errc::result_out_of_range) {
    // Too large, or too small to be anything but 0.
    v = digits.starts_with('-') ? -HUGE_VAL : (std::fabs(v) < 1 ? 1e-300 : HUGE_VAL);
  }
  // A negative, NaN or sub-byte limit would silently mean "unlimited".
  if (std::isnan(v)) return bad("not a number");
  if (v < 0) return bad("must not be negative");
  const double bytes = v * multiplier;
  // Checked before the cast, because converting a double of 2^64 or more to uint64_t is undefined;
  // such sizes become the maximum.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  const auto n = static_cast<std::uint64_t>(bytes);
  // 0 itself passes and 0.5k gives 512, but 0.5 would be cut to 0.
  if (n == 0 && bytes > 0) return bad("less than one byte");
  return n;
}

bool is_off(std::string_view text) { return base::ascii_iequals(text, "off"); }

bool is_metalink_name(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  if (text.empty()) return false;
  const std::string lower = base::ascii_lower(text);
  return lower.ends_with(".meta4") || lower.ends_with(".metalink");
}

std::string absolutize_path(std::string_view path) {
  if (path.empty()) return std::string(path);
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::string(path);
  return abs.lexically_normal().string();
}

std::vector<std::string> addresses_from_list(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = base::trim(text.substr(0, nl));
    if (starts_with_scheme(line)) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string file_error(std::string_view path, int err) {
  return fmt::format("{}: {}", path, proto::os_error_text({err, std::generic_category()}));
}

std::string read_rest(std::istream& in) {
  std::string text;
  std::array<char, 1 << 16> block;
  // The last block is usually short: read then fails although gcount is above 0, so both are
  // tested. 70000 bytes come as 65536 and 4464.
  while (in.read(block.data(), block.size()) || in.gcount() > 0) {
    text.append(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

CliResult<std::string> read_text_file(const std::string& path) {
  std::error_code ec;
  // Linux can open a directory for reading and fails only at the read, so this is asked first to
  // give a clear message.
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(CliError{file_error(path, EISDIR), kExitUsage});
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(CliError{file_error(path, errno ? errno : ENOENT), kExitUsage});
  std::string text = read_rest(in);
  // Only bad is tested, as reaching the end of the file also sets the fail bit.
  if (in.bad()) return std::unexpected(CliError{file_error(path, EIO), kExitUsage});
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(CliError{fmt::format("{}: stream did not contain valid UTF-8", path), kExitUsage});
  }
  return text;
}

}  // namespace orvane::cli
