// Segment fetch and AES-128-CBC decryption: the padding rules, keys and IVs per segment, ranges
// applied to the ciphertext.

#include <gtest/gtest.h>

#include "core/streams/segment.hpp"
#include "tests/core/streams/aes.hpp"
#include "tests/core/streams/plan_print.hpp"
#include "tests/core/streams/stream_job.hpp"

namespace orvane::test {
namespace {

using core::streams::AesKey;
using core::streams::ByteRange;
using core::streams::SegmentKey;
using core::streams::StreamSegment;

const AesKey kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const core::streams::Iv kIv = iv_ending({9});

// Decryption works in place: the string goes in as ciphertext and, on success, holds the plain
// text without its padding. A case with no plain text expects a refusal, and what the string holds
// then is not checked.
TEST(DecryptTest, PaddingTable) {
  struct Case {
    std::string name;
    std::string body;  // ciphertext
    std::optional<std::string> plain;
  };
  const std::string block(16, 'p');
  // PKCS#7 fills the last block with n bytes of value n, from 1 to 16. A text of 15 bytes takes a
  // single 1, while 32 bytes already end on a block and take sixteen more, 48 in all. Passing
  // false adds no padding, so the text's own last byte is read as the count: 0 and 17 are out of
  // range, and 02 03 03 fails because the third byte from the end is not 3. Sixteen bytes of 0x10
  // are valid and leave an empty text, which counts as success.
  const std::vector<Case> cases = {
      {"one byte of padding", aes128_cbc_encrypt(std::string(15, 'a'), kKey, kIv), std::string(15, 'a')},
      {"a whole block of padding: 48 bytes give 32", aes128_cbc_encrypt(std::string(32, 'b'), kKey, kIv),
       std::string(32, 'b')},
      {"nothing but padding", aes128_cbc_encrypt("", kKey, kIv), std::string()},
      {"31 bytes are not whole blocks", aes128_cbc_encrypt(std::string(20, 'c'), kKey, kIv).substr(0, 31),
       std::nullopt},
      {"empty", "", std::nullopt},
      {"a last byte of 0", aes128_cbc_encrypt(std::string(15, 'd') + '\0', kKey, kIv, false), std::nullopt},
      {"a last byte of 17", aes128_cbc_encrypt(block + std::string(15, 'e') + '\x11', kKey, kIv, false), std::nullopt},
      {"padding bytes that differ", aes128_cbc_encrypt(std::string(13, 'f') + "\x02\x03\x03", kKey, kIv, false),
       std::nullopt},
      {"padding longer than the body's own check", aes128_cbc_encrypt(std::string(16, '\x10'), kKey, kIv, false),
       std::string()},
  };
  for (const auto& c : cases) {
    std::string data = c.body;
    const bool ok = core::streams::decrypt_aes128_cbc(data, kKey, kIv);
    EXPECT_EQ(ok, c.plain.has_value()) << c.name;
    if (ok && c.plain) {
      EXPECT_EQ(data, *c.plain) << c.name;
    }
  }
}

// CBC mixes the IV into the first block, and each later block with the ciphertext block before it.
// The 100 bytes are padded to 112, seven blocks, so a wrong IV leaves the padding in the last one
// intact and decryption still returns true. Success does not prove that the IV was right.
TEST(DecryptTest, TheIvChainsIntoTheFirstBlockOnly) {
  const std::string plain(100, 'q');
  auto data = aes128_cbc_encrypt(plain, kKey, iv_ending({1}));
  // Copied before the first decryption, which overwrites data.
  auto wrong_iv = data;
  ASSERT_TRUE(core::streams::decrypt_aes128_cbc(data, kKey, iv_ending({1})));
  EXPECT_EQ(data, plain);
  ASSERT_TRUE(core::streams::decrypt_aes128_cbc(wrong_iv, kKey, iv_ending({2})));
  EXPECT_NE(wrong_iv.substr(0, 16), plain.substr(0, 16));
  EXPECT_EQ(wrong_iv.substr(16), plain.substr(16));
}

class FetchSegmentTest : public ::testing::Test {
 protected:
  // Folds the three outcomes into one string so a table can compare them: an error, an empty
  // optional for a cancelled fetch, or the body.
  std::string fetch(const StreamSegment& segment) {
    const auto result = run_coro(io_, core::streams::fetch_segment(fx_.stream, segment, keys_));
    if (!result) return "error: " + result.error().display();
    if (!*result) return "cancelled";
    return **result;
  }

  boost::asio::io_context io_;
  HttpServer server_;
  // Members are initialised in declaration order, so server_ must stay above fx_, which needs its
  // base address.
  StreamJobFixture fx_{server_.base_url() + "/"};
  core::streams::KeyCache keys_{{"http://keys.test/k", kKey}};
};

TEST_F(FetchSegmentTest, KeyedAndPlainSegments) {
  const std::string media0(1000, 'm');
  const std::string media1(777, 'n');
  // One file: an init segment in the clear, then two segments under one key with their own IVs.
  const std::string init = "init-bytes";
  const auto enc0 = aes128_cbc_encrypt(media0, kKey, iv_ending({0}));
  const auto enc1 = aes128_cbc_encrypt(media1, kKey, iv_ending({1}));
  // The parts take 10, 1008 and 784 bytes, since padding rounds 1000 and 777 up to whole blocks. A
  // ByteRange is an offset and a length, so the second segment starts at 1018 and its range counts
  // ciphertext bytes, not media bytes.
  const std::string file = init + enc0 + enc1;
  server_.script("/all.ts", [&](const HttpServer::Request& req) { return HttpServer::file_reply(req, file); });
  serve_file(server_, "/empty", "");
  struct Case {
    std::string name;
    StreamSegment segment;
    std::string result;
  };
  const auto url = server_.url("/all.ts");
  // The 31-byte range fails on its length, whatever bytes it covers. An empty body is an error
  // only with a key, because even an empty text encrypts to one block of padding.
  const std::vector<Case> cases = {
      {"an init segment is used as fetched", {url, ByteRange{0, init.size()}, std::nullopt}, init},
      {"the range is cut from the ciphertext",
       {url, ByteRange{init.size(), enc0.size()}, SegmentKey{"http://keys.test/k", iv_ending({0})}}, media0},
      {"the next segment has its own IV",
       {url, ByteRange{init.size() + enc0.size(), enc1.size()}, SegmentKey{"http://keys.test/k", iv_ending({1})}},
       media1},
      {"the wrong IV spoils the first block only",
       {url, ByteRange{init.size() + enc0.size(), enc1.size()}, SegmentKey{"http://keys.test/k", iv_ending({0})}},
       "wrong"},
      {"a keyed body of 31 bytes", {url, ByteRange{0, 31}, SegmentKey{"http://keys.test/k", kIv}},
       "error: AES-128 segment did not decrypt"},
      {"a keyed empty body", {server_.url("/empty"), std::nullopt, SegmentKey{"http://keys.test/k", kIv}},
       "error: AES-128 segment did not decrypt"},
      {"an unkeyed empty body", {server_.url("/empty"), std::nullopt, std::nullopt}, ""},
      {"a key the download never fetched", {url, ByteRange{init.size(), enc0.size()}, SegmentKey{"http://keys.test/other", kIv}},
       "error: no key fetched for an AES-128 segment"},
  };
  for (const auto& c : cases) {
    const auto got = fetch(c.segment);
    // A marker, not a body: the fetch succeeds at the full 777 bytes and only the first 16 differ.
    if (c.result == "wrong") {
      EXPECT_EQ(got.size(), media1.size()) << c.name;
      EXPECT_NE(got.substr(0, 16), media1.substr(0, 16)) << c.name;
      EXPECT_EQ(got.substr(16), media1.substr(16)) << c.name;
    } else {
      EXPECT_EQ(got, c.result) << c.name;
    }
  }
}

TEST_F(FetchSegmentTest, FailuresOfTheRequestComeThroughUnchanged) {
  fx_.job().max_retries = 0;
  server_.script("/gone", [](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 410;
    return r;
  });
  // The segment has a key, yet the HTTP error is reported and not a failed decryption.
  EXPECT_EQ(fetch({server_.url("/gone"), std::nullopt, SegmentKey{"http://keys.test/k", kIv}}),
            "error: server returned HTTP 410");
  // The flag stays set on the shared stream, so this step has to come after the 410 check.
  fx_.stream.cancel.cancel();
  EXPECT_EQ(fetch({server_.url("/gone"), std::nullopt, std::nullopt}), "cancelled");
}

}  // namespace
}  // namespace orvane::test
