// The helper methods through the real engine: status with the system's own yt-dlp and ffmpeg, and
// installation from a release host on 127.0.0.1.

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/post/checksum.hpp"
#include "platform/child_process.hpp"
#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

class Helpers : public EngineRpc {};

TEST_F(Helpers, StatusReportsTheSystemsHelpers) {
  const auto extractor = platform::find_program("yt-dlp");
  const auto ffmpeg = platform::find_program("ffmpeg");
  if (!extractor || !ffmpeg) GTEST_SKIP() << "yt-dlp and ffmpeg come with scripts/setup";
  // "2023.03.04\n"; "ffmpeg version 5.1.9-0+deb12u1 Copyright ..."
  auto extractor_version = output_of(extractor->string(), {"--version"});
  extractor_version = extractor_version.substr(0, extractor_version.find('\n'));
  const auto banner = output_of(ffmpeg->string(), {"-version"});
  const auto start = banner.find("version ") + 8;
  const auto ffmpeg_version = banner.substr(start, banner.find(' ', start) - start);

  // yt-dlp runs only from a path the user chose; the release host is unreachable.
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"media.ytdlp_path", extractor->string()},
                                                          {"media.helpers_host", "https://127.0.0.1:1"}}}})["result"]["ok"],
            true);
  const auto reply = call("helpers.status", nullptr);
  const json::Value expected = {
      {{"installed", true}, {"name", "yt-dlp"}, {"update_available", nullptr}, {"version", extractor_version}},
      {{"installed", true}, {"name", "ffmpeg"}, {"update_available", nullptr}, {"version", ffmpeg_version}},
  };
  EXPECT_EQ(reply["result"], expected) << reply.dump();
  // What the status found is what "system.info" tells from then on.
  const auto info = call("system.info", nullptr)["result"];
  EXPECT_EQ(info["ytdlp"], extractor_version) << info.dump();
  EXPECT_EQ(info["ffmpeg"], ffmpeg_version) << info.dump();
}

TEST_F(Helpers, UpdateInstallsFromTheReleaseHost) {
  HttpServer releases(HttpServer::Tls::SelfSigned);
  const std::string program = "#!/bin/sh\necho 2025.01.02\n";
  TempDir work;
  std::ofstream(work.path() / "asset") << program;
  const auto digest = *core::hash_file(work.path() / "asset", "sha256");
  releases.serve("/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux", program, "application/octet-stream");
  releases.serve("/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS", digest + "  yt-dlp_linux\n");
  releases.script("/yt-dlp/yt-dlp/releases/latest", [](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 302;
    r.headers = {{"Location", "/yt-dlp/yt-dlp/releases/tag/2025.01.02"}};
    return r;
  });
  releases.serve("/yt-dlp/yt-dlp/releases/tag/2025.01.02", "release page");
  // The engine cannot be told to trust the test's certificate, so checks are off here; the
  // installer's refusal of untrusted hosts is tested in process.
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"media.helpers_host", releases.base_url()},
                                                          {"conn.verify_tls", false}}}})["result"]["ok"],
            true);
  ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);

  std::vector<json::Value> events;
  const auto updated = call("helpers.update", json::Value{{"names", {"yt-dlp"}}}, &events);
  ASSERT_EQ(updated["result"], json::Value({{"ok", true}})) << updated.dump();
  EXPECT_TRUE(seen_or_await(events, [](const json::Value& e) {
    return e["type"] == "helpers.progress" && e["name"] == "yt-dlp" && e["size"] == 26;
  }));
  std::ifstream installed(box_.data_dir() / "helpers" / "yt-dlp");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), program);

  const auto status = call("helpers.status", nullptr);
  EXPECT_EQ(status["result"][0],
            (json::Value{{"installed", true}, {"name", "yt-dlp"}, {"update_available", false}, {"version", "2025.01.02"}}))
      << status.dump();

  const auto unknown = call("helpers.update", json::Value{{"names", {"deno"}}});
  EXPECT_EQ(unknown["error"]["code"], -32000) << unknown.dump();
  EXPECT_EQ(unknown["error"]["message"], "unknown helper: deno");
  EXPECT_EQ(unknown["error"]["reason"], "invalid");
}

}  // namespace
}  // namespace orvane::test
