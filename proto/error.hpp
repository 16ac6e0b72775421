#pragma once
// The engine's one error type and its protocol form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json/json.hpp"

namespace orvane::proto {

enum class ErrorKind : std::uint8_t {
  Http,
  Io,
  Db,
  Status,
  ChangedOnServer,
  LinkExpired,
  RangeIgnored,
  Truncated,
  DiskFull,
  NotFound,
  Invalid,
  LiveStream,
  DrmProtected,
  Media,
  Remote,
  CategoryBuiltin,
  CategoryExists,
  InvalidRule,
  ImportFormat,
  ImportTooLarge,
  Torrent,
  FormRejected,
  Plugin,
  PolicyLocked,
  Internal,  // a fault of the engine itself, such as a task that threw
};

// Why a video page, a helper program or a conversion failed: the code of a `Media` error.
enum class MediaFailure : std::uint8_t {
  HelperMissing,
  ExtractFailed,
  MuxFailed,
  ChecksumMismatch,
  DrmProtected,
  UnsupportedSite,
  PrivateVideo,
  GeoBlocked,
  BotCheck,
  LoginRequired,
  VideoUnavailable,
};

// What a server other than an HTTP one, or the credential store, refused: the code of a `Remote`
// error.
enum class RemoteFailure : std::uint8_t { LoginFailed, HostKeyChanged, TlsFailed, FtpError, KeychainFailed };

// The codes as clients see them ("helper_missing", "login_failed").
std::string_view failure_code(MediaFailure failure);
std::string_view failure_code(RemoteFailure failure);

// What the HTTP client said went wrong; decides the code of an `Http` error and whether another
// attempt may help. Other covers building the request, redirects and decoding: never transient.
enum class HttpFailure : std::uint8_t { Other, Connect, Timeout, Send, Body };

class EngineError {
 public:
  static EngineError http(std::string text, HttpFailure failure = HttpFailure::Other);
  static EngineError io(std::string text);
  static EngineError io(std::error_code ec);
  static EngineError db(std::string text);
  static EngineError status(std::uint16_t status);
  static EngineError changed_on_server() { return EngineError(ErrorKind::ChangedOnServer); }
  static EngineError link_expired() { return EngineError(ErrorKind::LinkExpired); }
  static EngineError range_ignored() { return EngineError(ErrorKind::RangeIgnored); }
  static EngineError truncated() { return EngineError(ErrorKind::Truncated); }
  static EngineError disk_full() { return EngineError(ErrorKind::DiskFull); }
  static EngineError not_found(std::string what);
  static EngineError invalid(std::string text);
  static EngineError live_stream() { return EngineError(ErrorKind::LiveStream); }
  static EngineError drm_protected() { return EngineError(ErrorKind::DrmProtected); }
  static EngineError media(MediaFailure failure) { return media(std::string(failure_code(failure))); }
  static EngineError remote(RemoteFailure failure) { return remote(std::string(failure_code(failure))); }
  // A code given as text, as a client wrote it.
  static EngineError media(std::string code);
  static EngineError remote(std::string code);
  static EngineError category_builtin() { return EngineError(ErrorKind::CategoryBuiltin); }
  static EngineError category_exists() { return EngineError(ErrorKind::CategoryExists); }
  static EngineError invalid_rule(std::string text);
  static EngineError import_format(std::string text);
  static EngineError import_too_large() { return EngineError(ErrorKind::ImportTooLarge); }
  static EngineError torrent(std::string text);
  static EngineError form_rejected(std::uint16_t status);
  static EngineError plugin(std::string text);
  static EngineError policy_locked(std::string key);
  static EngineError internal(std::string text);

  ErrorKind kind() const { return kind_; }
  // The payload text (empty for kinds without one); `status_code` for Status and FormRejected.
  const std::string& text() const { return text_; }
  std::uint16_t status_code() const { return status_; }
  HttpFailure http_failure() const { return http_; }

  // Machine-readable code, such as "http_404" or "not_found".
  std::string code() const;
  // The message people see: logs, `RpcError.message`, a failed download's `error_message`.
  std::string display() const;
  // Kind name with its payload, for debug log lines: `Status(404)`, `NotFound("x")`.
  std::string debug() const;
  // Worth another attempt: a truncated transfer, HTTP 408, 429 or 5xx, and client time-outs,
  // connect failures and errors while sending the request or reading the body.
  bool is_transient() const;

  bool operator==(const EngineError&) const = default;

 private:
  explicit EngineError(ErrorKind kind) : kind_(kind) {}
  EngineError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  HttpFailure http_ = HttpFailure::Other;
};

template <class T>
using Result = std::expected<T, EngineError>;

// The error object of every JSON-RPC reply.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<std::string> reason;

  bool operator==(const RpcError&) const = default;
};

inline constexpr std::int64_t kParseErrorCode = -32700;
inline constexpr std::int64_t kMethodNotFoundCode = -32601;
inline constexpr std::int64_t kInvalidParamsCode = -32602;
inline constexpr std::int64_t kEngineErrorCode = -32000;

// -32000 with the display text as message and the code as reason.
RpcError rpc_error_from_engine(const EngineError& error);

}  // namespace orvane::proto
