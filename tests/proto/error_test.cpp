/*
 * Pins what an EngineError reports through code(), display() and debug(), what it turns into as an
 * RpcError and as JSON, and which errors count as transient. The two larger tests hold tables that
 * pair an error built by its factory with the expected answers, and a loop checks each row. The
 * smaller ones cover payloads that look like format strings, system error codes, and reading an
 * RpcError back from JSON. No state passes between the tests, so each can run alone.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "proto/error.hpp"
#include "proto/records.hpp"

namespace orvane::proto {
namespace {

// The code does not always follow from the factory alone. An http error takes it from its failure
// kind, a status builds it from the number (503 gives "http_503"), and media and remote errors
// pass their payload through as the code. A rejected form keeps one code whatever its status, and
// shows the 419 only in the message.
TEST(EngineError, CodesAndMessages) {
  struct Case {
    EngineError error;
    const char* code;
    const char* message;
    // The kind's name, then its payload in parentheses: text is quoted, a number stands bare as in
    // Status(503), and a kind without payload has no parentheses.
    const char* debug;
  };
  const std::vector<Case> cases = {
      {EngineError::http("operation timed out", HttpFailure::Timeout), "timeout", "network: operation timed out",
       "Http(\"operation timed out\")"},
      {EngineError::http("could not connect", HttpFailure::Connect), "connect", "network: could not connect",
       "Http(\"could not connect\")"},
      {EngineError::http("reset"), "network", "network: reset", "Http(\"reset\")"},
      {EngineError::io("No space left on device (os error 28)"), "disk", "disk: No space left on device (os error 28)",
       "Io(\"No space left on device (os error 28)\")"},
      {EngineError::db("database is locked"), "database", "database: database is locked",
       "Db(\"database is locked\")"},
      {EngineError::status(503), "http_503", "server returned HTTP 503", "Status(503)"},
      {EngineError::status(404), "http_404", "server returned HTTP 404", "Status(404)"},
      {EngineError::changed_on_server(), "changed_on_server", "the file changed on the server (size or ETag differs)",
       "ChangedOnServer"},
      {EngineError::link_expired(), "link_expired", "the link expired: the server sent a web page instead of the file",
       "LinkExpired"},
      {EngineError::range_ignored(), "range_ignored", "server ignored the byte range", "RangeIgnored"},
      {EngineError::truncated(), "truncated", "connection closed before the segment finished", "Truncated"},
      {EngineError::disk_full(), "disk_full", "not enough free disk space", "DiskFull"},
      {EngineError::not_found("download x"), "not_found", "not found: download x", "NotFound(\"download x\")"},
      {EngineError::invalid("url is empty"), "invalid", "url is empty", "Invalid(\"url is empty\")"},
      {EngineError::live_stream(), "live_stream", "this is a live stream; recording live streams is not supported yet",
       "LiveStream"},
      {EngineError::drm_protected(), "drm_protected", "this stream is protected by DRM", "DrmProtected"},
      {EngineError::media("login_required"), "login_required", "video: login_required", "Media(\"login_required\")"},
      {EngineError::remote("keychain_failed"), "keychain_failed", "server: keychain_failed",
       "Remote(\"keychain_failed\")"},
      {EngineError::category_builtin(), "category_builtin", "builtin categories cannot be deleted or renamed",
       "CategoryBuiltin"},
      {EngineError::category_exists(), "category_exists", "a category with this name already exists", "CategoryExists"},
      {EngineError::invalid_rule("bad regex"), "invalid_rule", "invalid category rule: bad regex",
       "InvalidRule(\"bad regex\")"},
      {EngineError::import_format("not a list"), "import_format", "unrecognized import file: not a list",
       "ImportFormat(\"not a list\")"},
      {EngineError::import_too_large(), "import_too_large", "the import file is too large (at most 10,000 items)",
       "ImportTooLarge"},
      {EngineError::torrent("bad info hash"), "torrent_failed", "torrent: bad info hash", "Torrent(\"bad info hash\")"},
      {EngineError::form_rejected(419), "form_rejected", "the site refused to repeat the download form (HTTP 419)",
       "FormRejected(419)"},
      {EngineError::plugin("trap"), "plugin_failed", "plugin: trap", "Plugin(\"trap\")"},
      {EngineError::policy_locked("api.port"), "policy_locked", "api.port is set by your organisation",
       "PolicyLocked(\"api.port\")"},
      // Clients see an engine fault as "invalid", as they always have; the log tells it apart.
      {EngineError::internal("task threw"), "invalid", "internal error: task threw", "Internal(\"task threw\")"},
  };
  for (const auto& c : cases) {
    // Rows can share a code, as the two "invalid" ones do, so the debug text is what names the
    // failing row.
    EXPECT_EQ(c.error.code(), c.code) << c.debug;
    EXPECT_EQ(c.error.display(), c.message) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(EngineError, PayloadBracesAreNotPlaceholders) {
  // The payload must reach the message as it is. Were it formatted again as part of a pattern, {}
  // and {0} would be taken for arguments.
  EXPECT_EQ(EngineError::invalid("a {} b {0}").display(), "a {} b {0}");
  EXPECT_EQ(EngineError::not_found("{}").display(), "not found: {}");
  // The quote gains a backslash and the newline becomes a backslash and an n, so the debug form
  // stays on one line.
  EXPECT_EQ(EngineError::invalid("say \"hi\"\n").debug(), "Invalid(\"say \\\"hi\\\"\\n\")");
}

TEST(EngineError, SystemErrorsCarryTheirText) {
  // The words come from the platform's text for the error and the 2 is the value of ENOENT, so the
  // expected message depends on the system's wording.
  const auto e = EngineError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.code(), "disk");
  EXPECT_EQ(e.display(), "disk: No such file or directory (os error 2)");
}

TEST(RpcError, FromEngineErrorAndJson) {
  // The numeric code is the general -32000; the engine's own code, "http_503", travels in the
  // reason instead.
  const auto rpc = rpc_error_from_engine(EngineError::status(503));
  EXPECT_EQ(rpc.code, -32000);
  EXPECT_EQ(json::dump(json::to_json_value(rpc)),
            R"({"code":-32000,"message":"server returned HTTP 503","reason":"http_503"})");
  // Without a reason the key is still written, with null as its value.
  const RpcError no_reason{-32601, "unknown method: x", std::nullopt};
  EXPECT_EQ(json::dump(json::to_json_value(no_reason)), R"({"code":-32601,"message":"unknown method: x","reason":null})");

  // Members may come in any order, and an absent reason reads as nullopt. Unlike that, a missing
  // message is refused further down.
  auto read = json::read_record<RpcError>(*json::parse(R"({"message":"m","code":-32602})"));
  ASSERT_TRUE(read);
  // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(*read, (RpcError{-32602, "m", std::nullopt}));
  EXPECT_EQ(json::read_record<RpcError>(*json::parse(R"({"code":1})")).error().message, "missing field `message`");
}

// Among the statuses, 408, 429 and those from 500 up are transient and the other 4xx rows are not.
// An http error is transient when it has one of the four failure kinds, but not when built without
// one. A form rejected with 503 stays permanent, although a plain status 503 is transient.
TEST(EngineError, TransientErrors) {
  struct Case {
    EngineError error;
    bool transient;
  };
  const std::vector<Case> cases = {
      {EngineError::truncated(), true},
      {EngineError::status(408), true},
      {EngineError::status(429), true},
      {EngineError::status(500), true},
      {EngineError::status(501), true},
      {EngineError::status(503), true},
      {EngineError::status(505), true},
      {EngineError::status(599), true},
      {EngineError::status(400), false},
      {EngineError::status(401), false},
      {EngineError::status(403), false},
      {EngineError::status(404), false},
      {EngineError::status(410), false},
      {EngineError::status(416), false},
      {EngineError::http("timed out", HttpFailure::Timeout), true},
      {EngineError::http("refused", HttpFailure::Connect), true},
      {EngineError::http("send failed", HttpFailure::Send), true},
      {EngineError::http("recv failed", HttpFailure::Body), true},
      {EngineError::http("too many redirects"), false},
      {EngineError::form_rejected(503), false},
      {EngineError::io("broken"), false},
      {EngineError::disk_full(), false},
      {EngineError::link_expired(), false},
      {EngineError::changed_on_server(), false},
  };
  for (const auto& c : cases) {
    // The debug text of an http error leaves out its failure kind, so the code is added to the
    // label to help tell such rows apart.
    EXPECT_EQ(c.error.is_transient(), c.transient) << c.error.debug() << " " << c.error.code();
  }
  // Body and Send failures share the code "network" with an http error that has no kind, yet only
  // the latter is not transient. The code alone therefore cannot decide is_transient().
  EXPECT_EQ(EngineError::http("x", HttpFailure::Body).code(), "network");
  EXPECT_EQ(EngineError::http("x", HttpFailure::Send).code(), "network");
}

}  // namespace
}  // namespace orvane::proto
