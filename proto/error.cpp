/*
 * Turns engine errors into the texts clients and logs get: a code, a message and a debug form.
 * Most of it comes from kKinds, a table indexed by the value of ErrorKind, whose payload column
 * says which member of the error fills the message. The factories store the kind with the text or
 * status its row expects; display() and debug() look the row up again, as code() does for kinds
 * whose code is fixed. Two smaller tables hold the sub-codes of Media and Remote errors. Static
 * assertions tie the tables to their enumerations, because lookups index them without a bounds
 * check.
 */
#include "proto/error.hpp"

#include <array>
#include <type_traits>

#include <fmt/format.h>

#include "proto/enum_count.hpp"

namespace orvane::proto {
namespace {

// Selects the member that holds the payload: Text reads text_, Status reads status_, None reads
// neither. A factory that filled the other member would have its value left out of display() and
// debug().
enum class Payload : std::uint8_t { None, Text, Status };

struct KindInfo {
  ErrorKind kind;
  std::string_view name;
  Payload payload;
  // Empty for Http, Status, Media and Remote, which have their own cases in code(). A further kind
  // left empty here would fall to the default case there and report an empty code.
  std::string_view code;      // empty: derived from the payload
  std::string_view message;   // "{}" stands for the payload
};

// One row per kind, in kind order.
constexpr std::array<KindInfo, enum_count<ErrorKind>()> kKinds{{
    {ErrorKind::Http, "Http", Payload::Text, "", "network: {}"},
    {ErrorKind::Io, "Io", Payload::Text, "disk", "disk: {}"},
    {ErrorKind::Db, "Db", Payload::Text, "database", "database: {}"},
    {ErrorKind::Status, "Status", Payload::Status, "", "server returned HTTP {}"},
    {ErrorKind::ChangedOnServer, "ChangedOnServer", Payload::None, "changed_on_server", "the file changed on the server (size or ETag differs)"},
    {ErrorKind::LinkExpired, "LinkExpired", Payload::None, "link_expired", "the link expired: the server sent a web page instead of the file"},
    {ErrorKind::RangeIgnored, "RangeIgnored", Payload::None, "range_ignored", "server ignored the byte range"},
    {ErrorKind::Truncated, "Truncated", Payload::None, "truncated", "connection closed before the segment finished"},
    {ErrorKind::DiskFull, "DiskFull", Payload::None, "disk_full", "not enough free disk space"},
    {ErrorKind::NotFound, "NotFound", Payload::Text, "not_found", "not found: {}"},
    {ErrorKind::Invalid, "Invalid", Payload::Text, "invalid", "{}"},
    {ErrorKind::LiveStream, "LiveStream", Payload::None, "live_stream", "this is a live stream; recording live streams is not supported yet"},
    {ErrorKind::DrmProtected, "DrmProtected", Payload::None, "drm_protected", "this stream is protected by DRM"},
    {ErrorKind::Media, "Media", Payload::Text, "", "video: {}"},
    {ErrorKind::Remote, "Remote", Payload::Text, "", "server: {}"},
    {ErrorKind::CategoryBuiltin, "CategoryBuiltin", Payload::None, "category_builtin", "builtin categories cannot be deleted or renamed"},
    {ErrorKind::CategoryExists, "CategoryExists", Payload::None, "category_exists", "a category with this name already exists"},
    {ErrorKind::InvalidRule, "InvalidRule", Payload::Text, "invalid_rule", "invalid category rule: {}"},
    {ErrorKind::ImportFormat, "ImportFormat", Payload::Text, "import_format", "unrecognized import file: {}"},
    {ErrorKind::ImportTooLarge, "ImportTooLarge", Payload::None, "import_too_large", "the import file is too large (at most 10,000 items)"},
    {ErrorKind::Torrent, "Torrent", Payload::Text, "torrent_failed", "torrent: {}"},
    {ErrorKind::FormRejected, "FormRejected", Payload::Status, "form_rejected", "the site refused to repeat the download form (HTTP {})"},
    {ErrorKind::Plugin, "Plugin", Payload::Text, "plugin_failed", "plugin: {}"},
    {ErrorKind::PolicyLocked, "PolicyLocked", Payload::Text, "policy_locked", "{} is set by your organisation"},
    // Clients have always seen these as "invalid".
    {ErrorKind::Internal, "Internal", Payload::Text, "invalid", "internal error: {}"},
}};

// True when row i of `rows` is for enumerator i.
template <auto Key, class Row, std::size_t N>
constexpr bool in_enum_order(const std::array<Row, N>& rows) {
  // The array's length already equals the number of enumerators, so matching each key to its index
  // also rules out swapped, repeated and missing rows. A row left off the end is
  // value-initialised: its key is 0, which differs from its index.
  for (std::size_t i = 0; i < N; ++i) {
    // The member access yields a const reference, and an integer cannot be cast to a reference to
    // an enumeration, so the bare type is taken first.
    if (rows[i].*Key != static_cast<std::remove_cvref_t<decltype(rows[i].*Key)>>(i)) return false;
  }
  return true;
}
static_assert(in_enum_order<&KindInfo::kind>(kKinds), "kKinds holds one row per ErrorKind, in the enumeration's order");

// The index is unchecked: `kind` must be a declared enumerator, not some other number cast to
// ErrorKind.
const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The sub-codes' texts, one row per code in the enumeration's order.
template <class E>
struct CodeText {
  E failure;
  std::string_view code;
};

// "drm_protected" is also the code of ErrorKind::DrmProtected. A client sees the same code for
// both, but the messages differ: "video: drm_protected" here, "this stream is protected by DRM"
// there.
constexpr std::array<CodeText<MediaFailure>, enum_count<MediaFailure>()> kMediaCodes{{
    {MediaFailure::HelperMissing, "helper_missing"},
    {MediaFailure::ExtractFailed, "extract_failed"},
    {MediaFailure::MuxFailed, "mux_failed"},
    {MediaFailure::ChecksumMismatch, "checksum_mismatch"},
    {MediaFailure::DrmProtected, "drm_protected"},
    {MediaFailure::UnsupportedSite, "unsupported_site"},
    {MediaFailure::PrivateVideo, "private_video"},
    {MediaFailure::GeoBlocked, "geo_blocked"},
    {MediaFailure::BotCheck, "bot_check"},
    {MediaFailure::LoginRequired, "login_required"},
    {MediaFailure::VideoUnavailable, "video_unavailable"},
}};

constexpr std::array<CodeText<RemoteFailure>, enum_count<RemoteFailure>()> kRemoteCodes{{
    {RemoteFailure::LoginFailed, "login_failed"},
    {RemoteFailure::HostKeyChanged, "host_key_changed"},
    {RemoteFailure::TlsFailed, "tls_failed"},
    {RemoteFailure::FtpError, "ftp_error"},
    {RemoteFailure::KeychainFailed, "keychain_failed"},
}};

static_assert(in_enum_order<&CodeText<MediaFailure>::failure>(kMediaCodes),
              "kMediaCodes holds one row per MediaFailure, in order");
static_assert(in_enum_order<&CodeText<RemoteFailure>::failure>(kRemoteCodes),
              "kRemoteCodes holds one row per RemoteFailure, in order");

// Payloads may hold braces: substitute once, never format them.
std::string fill(std::string_view message, std::string_view payload) {
  // The search runs on the message alone, before the payload is joined in. With "disk: {}" and the
  // payload "a{}b", `at` is 6 and the result is "disk: a{}b"; the payload's own braces stay as
  // they are.
  const auto at = message.find("{}");
  // Without a slot the payload is dropped and the message returned as it stands.
  if (at == std::string_view::npos) return std::string(message);
  std::string out;
  out.reserve(message.size() + payload.size());
  out.append(message.substr(0, at));
  out.append(payload);
  out.append(message.substr(at + 2));
  return out;
}

// Quotes and escapes `s` so that line breaks and control characters in a payload cannot split or
// garble a log line. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text whole.
void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the `c < 0x20` test
    // below, so the comparisons use the unsigned value.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace

// The view is of a string literal, so it stays valid for the whole run. As with info(), the
// argument must be a declared enumerator.
std::string_view failure_code(MediaFailure failure) { return kMediaCodes[static_cast<std::size_t>(failure)].code; }
std::string_view failure_code(RemoteFailure failure) { return kRemoteCodes[static_cast<std::size_t>(failure)].code; }

// `failure` alone decides code() and is_transient(); `text` shows up only in display() and
// debug().
EngineError EngineError::http(std::string text, HttpFailure failure) {
  EngineError e(ErrorKind::Http, std::move(text));
  e.http_ = failure;
  return e;
}

EngineError EngineError::io(std::string text) { return {ErrorKind::Io, std::move(text)}; }

// Keeps the number beside the system's wording. On Linux, error 2 displays as "disk: No such file
// or directory (os error 2)".
EngineError EngineError::io(std::error_code ec) {
  return {ErrorKind::Io, fmt::format("{} (os error {})", ec.message(), ec.value())};
}

EngineError EngineError::db(std::string text) { return {ErrorKind::Db, std::move(text)}; }

EngineError EngineError::status(std::uint16_t status) {
  EngineError e(ErrorKind::Status);
  e.status_ = status;
  return e;
}

// Shares status_ with status() but behaves differently: the code stays "form_rejected" whatever
// the number, and is_transient() is false even for 503.
EngineError EngineError::form_rejected(std::uint16_t status) {
  EngineError e(ErrorKind::FormRejected);
  e.status_ = status;
  return e;
}

EngineError EngineError::not_found(std::string what) { return {ErrorKind::NotFound, std::move(what)}; }
EngineError EngineError::invalid(std::string text) { return {ErrorKind::Invalid, std::move(text)}; }
// The text is the code itself, taken without a check against kMediaCodes: "geo_blocked" comes back
// unchanged from code() and displays as "video: geo_blocked".
EngineError EngineError::media(std::string code) { return {ErrorKind::Media, std::move(code)}; }
EngineError EngineError::remote(std::string code) { return {ErrorKind::Remote, std::move(code)}; }
EngineError EngineError::invalid_rule(std::string text) { return {ErrorKind::InvalidRule, std::move(text)}; }
EngineError EngineError::import_format(std::string text) { return {ErrorKind::ImportFormat, std::move(text)}; }
EngineError EngineError::torrent(std::string text) { return {ErrorKind::Torrent, std::move(text)}; }
EngineError EngineError::plugin(std::string text) { return {ErrorKind::Plugin, std::move(text)}; }
EngineError EngineError::policy_locked(std::string key) { return {ErrorKind::PolicyLocked, std::move(key)}; }
// Clients get the same code as from invalid(); the kind, the message and the debug form still tell
// the two apart.
EngineError EngineError::internal(std::string text) { return {ErrorKind::Internal, std::move(text)}; }

std::string EngineError::code() const {
  switch (kind_) {
    case ErrorKind::Http:
      // A connect attempt that timed out is a time-out.
      switch (http_) {
        case HttpFailure::Timeout: return "timeout";
        case HttpFailure::Connect: return "connect";
        case HttpFailure::Send:
        case HttpFailure::Body:
        case HttpFailure::Other: return "network";
      }
      // Reached only when http_ holds no declared enumerator. The inner switch has no default, so
      // compilers can warn when a new HttpFailure lacks a case.
      return "network";
    case ErrorKind::Status:
      return fmt::format("http_{}", status_);
    case ErrorKind::Media:
    case ErrorKind::Remote:
      return text_;
    default:
      // FormRejected ends up here too: its status appears in the message, not in the code.
      return std::string(info(kind_).code);
  }
}

std::string EngineError::display() const {
  const auto& k = info(kind_);
  switch (k.payload) {
    case Payload::None: return std::string(k.message);
    case Payload::Text: return fill(k.message, text_);
    case Payload::Status: return fill(k.message, std::to_string(status_));
  }
  return std::string(k.message);
}

// A text payload is quoted even when empty, giving `Http("")`, while a kind without a payload
// prints as its bare name, such as `Truncated`.
std::string EngineError::debug() const {
  const auto& k = info(kind_);
  std::string out(k.name);
  switch (k.payload) {
    case Payload::None:
      break;
    case Payload::Text:
      out += '(';
      append_debug_string(out, text_);
      out += ')';
      break;
    case Payload::Status:
      out += fmt::format("({})", status_);
      break;
  }
  return out;
}

bool EngineError::is_transient() const {
  switch (kind_) {
    case ErrorKind::Truncated:
      return true;
    case ErrorKind::Status:
      // There is no upper bound, so 503 and 600 both count, while 404 does not.
      return status_ == 408 || status_ == 429 || status_ >= 500;
    case ErrorKind::Http:
      // http() defaults to Other, so an error made without naming the failure is not retried as
      // transient.
      return http_ != HttpFailure::Other;
    default:
      return false;
  }
}

// For status 404 this gives code -32000, message "server returned HTTP 404" and reason "http_404".
// The reason is set for every kind.
RpcError rpc_error_from_engine(const EngineError& error) {
  return {kEngineErrorCode, error.display(), error.code()};
}

}  // namespace orvane::proto
