// "download.addMetalink" through the engine's socket: the document's files become downloads with
// their mirrors and checksums, served by local servers.

#include <openssl/evp.h>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Gives the SHA-256 of the bytes as lower-case hex, the form the document's hash element carries.
// EVP_Digest sets the length to 32 here, so the result has 64 characters although the buffer has
// room for longer digests.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high four bits come first: a byte of 0xA5 appends index 10, then index 5, which gives
  // "a5".
  for (unsigned int i = 0; i < length; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return out;
}

class Metalink : public EngineRpc {
 protected:
  // The download folder is made before the base SetUp runs, so it is already there for whatever
  // that starts.
  void SetUp() override {
    dl_ = box_.root() / "dl";
    fs::create_directories(dl_);
    EngineRpc::SetUp();
  }

  // Asks the engine again at each call, which lets the waits below poll it for a state change.
  json::Value get(const std::string& id) { return call("download.get", json::Value{{"id", id}})["result"]; }

  // The priorities run against the listing order: second_ is listed first with 2, first_ follows
  // with 1. A test can thus tell that the lower number wins, not the first position. The name
  // "a/disk.iso" carries a folder that the finished name must not show, and notes.txt has neither
  // hash nor mirror. The hash goes in as given, so a caller can pass a wrong one.
  std::string document(const std::string& hash) const {
    return R"(<?xml version="1.0"?><metalink xmlns="urn:ietf:params:xml:ns:metalink"><file name="a/disk.iso">)"
           R"(<hash type="sha-256">)" + hash + R"(</hash>)"
           R"(<url priority="2">)" + second_.url("/disk.iso") + R"(</url>)"
           R"(<url priority="1">)" + first_.url("/disk.iso") + R"(</url></file>)"
           R"(<file name="notes.txt"><url>)" + first_.url("/notes.txt") + R"(</url></file></metalink>)";
  }

  fs::path dl_;
  HttpServer first_;
  HttpServer second_;
};

TEST_F(Metalink, FilesFromTwoMirrorsCompleteAndTheirChecksumIsChecked) {
  // 5 MiB and 99 bytes, 5242979 in all, so the size is no round multiple of a block.
  const std::string bytes = fixture_bytes(0, (5 << 20) + 99);
  for (auto* server : {&first_, &second_}) {
    server->script("/disk.iso", [&](const HttpServer::Request& r) { return HttpServer::file_reply(r, bytes); });
  }
  first_.script("/notes.txt", [](const HttpServer::Request& r) { return HttpServer::file_reply(r, "notes"); });

  auto added = call("download.addMetalink", json::Value{{"xml", document(sha256_hex(bytes))}, {"dir", dl_.string()}});
  ASSERT_TRUE(added["result"]["ids"].is_array()) << added.dump();
  ASSERT_EQ(added["result"]["ids"].size(), 2u);
  const std::string iso = added["result"]["ids"][0];
  const std::string notes = added["result"]["ids"][1];
  EXPECT_EQ(get(iso)["filename"], "disk.iso");
  EXPECT_EQ(get(iso)["url"], first_.url("/disk.iso"));
  // The address already used as the download's url is not repeated among its mirrors.
  EXPECT_EQ(get(iso)["mirrors"], json::Value::array({second_.url("/disk.iso")}));
  ASSERT_TRUE(eventually([&] { return get(iso)["state"] == "completed"; }, "the image to complete"));
  ASSERT_TRUE(eventually([&] { return get(notes)["state"] == "completed"; }, "the notes to complete"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
  EXPECT_TRUE(read_file(dl_ / "disk.iso") == bytes);
  EXPECT_EQ(read_file(dl_ / "notes.txt"), "notes");
}

TEST_F(Metalink, AWrongChecksumFailsTheDownload) {
  const std::string bytes = fixture_bytes(3, 100000);
  for (auto* server : {&first_, &second_}) {
    server->script("/disk.iso", [&](const HttpServer::Request& r) { return HttpServer::file_reply(r, bytes); });
  }
  first_.script("/notes.txt", [](const HttpServer::Request& r) { return HttpServer::file_reply(r, "notes"); });
  // 64 hex digits have the right length for SHA-256, so the document is accepted and both ids come
  // back; the mismatch shows only once the content is checked.
  auto added = call("download.addMetalink", json::Value{{"xml", document(std::string(64, 'a'))}, {"dir", dl_.string()}});
  ASSERT_EQ(added["result"]["ids"].size(), 2u) << added.dump();
  const std::string iso = added["result"]["ids"][0];
  ASSERT_TRUE(eventually([&] { return get(iso)["state"] == "failed"; }, "the image to fail its check"));
  EXPECT_EQ(get(iso)["error_code"], "checksum_mismatch");
}

TEST_F(Metalink, TheDocumentComesFromXmlBeforeTheAddressAndOneOfThemIsNeeded) {
  // Nothing serves "/x": the row that uses this list adds it with start false and only counts the
  // ids.
  first_.serve("/list.meta4", R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink"><file name="x"><url>)" +
                                  first_.url("/x") + "</url></file></metalink>");
  // The 404 tells the sources apart: a row giving both xml and this address must fail on the xml's
  // content, not with the HTTP status.
  first_.script("/missing", [](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 404;
    return r;
  });
  struct Case {
    std::string_view what;
    json::Value params;
    std::optional<std::size_t> ids;  // none: refused
    std::string message;
  };
  const Case cases[] = {
      {"neither", json::Value::object(), std::nullopt, "a Metalink address or file is needed"},
      {"a fetched document", {{"url", first_.url("/list.meta4")}, {"start", false}}, 1, ""},
      {"xml wins over the address",
       {{"url", first_.url("/missing")}, {"xml", "<rss/>"}, {"start", false}}, std::nullopt, "not a Metalink file"},
      {"a DOCTYPE", {{"xml", "<!DOCTYPE metalink><metalink/>"}}, std::nullopt, "not a Metalink file: "},
      {"a status outside 2xx", {{"url", first_.url("/missing")}}, std::nullopt, "server returned HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    auto reply = call("download.addMetalink", c.params);
    if (c.ids) {
      EXPECT_EQ(reply["result"]["ids"].size(), *c.ids) << reply.dump();
    } else {
      // Only the start of the message is compared, so a row's text may leave out details that
      // follow it, such as the parser's reason after "not a Metalink file: ".
      EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with(c.message)) << reply.dump();
    }
  }
  // Only the row without `xml` asked for the address.
  EXPECT_EQ(first_.requests("/missing").size(), 1u);
}

}  // namespace
}  // namespace orvane::test
