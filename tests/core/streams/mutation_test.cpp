// Random mutations of real playlists and manifests (the fuzz seeds: ffmpeg's output and the tables'
// fixtures) fed to the readers: each ends with a plan or an error, and a plan stays within its
// bounds. The mutations are seeded, so a failure repeats.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "core/streams/dash.hpp"
#include "core/streams/hls.hpp"
#include "tests/core/streams/plan_print.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Pieces that mean something to the readers, so that mutations reach past the first check.
const std::vector<std::string> kTokens = {
    "$", "$$", "%0", "\"", ",", "@", "=", "\n", "\r\n", "<", "/>", "</", "-", "0x", "+", "#EXT-X-ENDLIST\n",
    "#EXT-X-BYTERANGE:", "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n", "#EXT-X-MAP:URI=\"i\"\n", "#EXT-X-STREAM-INF:",
    " r=\"-1\"", " r=\"199999\"", " t=\"18446744073709551615\"", " d=\"1\"", "<S d=\"1\" r=\"99\"/>", "PT1H", "P1D",
    "<!DOCTYPE x>", "<ContentProtection/>", " type=\"dynamic\"", "$Number%0100d$", "http://[", "../",
};

// Each of the one to four edits works on the result of the one before. The generator comes in by
// reference, so its state runs on from call to call, and the text of a round depends on every draw
// made before it.
std::string mutate(std::string text, std::mt19937& random) {
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    // The position may equal the size, so insertions can also land after the last byte. An empty
    // text gives 0, which avoids a remainder by zero.
    const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    switch (random() % 5) {
      case 0:  // flip a byte
        // Flips one bit, for example bit 5 turns 'a' (0x61) into 'A' (0x41). The check is needed
        // because the position may lie one past the end.
        if (at < text.size()) text[at] = static_cast<char>(text[at] ^ (1u << (random() % 8)));
        break;
      case 1:  // insert a token
        text.insert(at, kTokens[random() % kTokens.size()]);
        break;
      case 2:  // cut a piece
        // erase stops at the end of the text, so a count of up to 63 needs no clamp, and a
        // position at the end removes nothing.
        text.erase(at, random() % 64);
        break;
      case 3: {  // repeat a piece, as a copied line or element would be
        // Clamped to what is left: at 90 in a text of 100 bytes, at most 10 are copied. The copy
        // goes in right behind its original.
        const std::size_t length = std::min<std::size_t>(random() % 256, text.size() - std::min(at, text.size()));
        const auto piece = text.substr(at, length);
        text.insert(std::min(at + length, text.size()), piece);
        break;
      }
      default:  // a random byte
        text.insert(at, 1, static_cast<char>(random() % 256));
    }
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> seeds(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::directory_iterator(fs::path(ORVANE_FUZZ_CORPUS) / folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(entry.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  // Directory order is unspecified. Without the sort, the same generator would meet the files in
  // another order and a failure would not repeat.
  std::sort(out.begin(), out.end());
  return out;
}

constexpr int kRounds = 400;

TEST(StreamMutationTest, HlsReadersEndWithAPlanOrAnError) {
  const auto files = seeds("hls");
  ASSERT_FALSE(files.empty());
  const auto base = test_url("https://cdn.test/a/index.m3u8");
  // One generator serves all files, so adding or removing a seed file changes the mutations of the
  // files sorted after it.
  std::mt19937 random(20261216);
  std::size_t plans = 0;
  for (const auto& [name, text] : files) {
    for (int round = 0; round < kRounds; ++round) {
      const auto mutated = mutate(text, random);
      // Upper bound for the plan, since an entry needs at least a line of its own. A text without
      // a newline still counts as one line.
      const auto lines = static_cast<std::size_t>(std::count(mutated.begin(), mutated.end(), '\n')) + 1;
      if (const auto track = core::streams::parse_hls_media_playlist(mutated, base, round % 2 == 1)) {
        ++plans;
        ASSERT_LE(track->segments.size(), lines) << name << " round " << round;
      } else {
        ASSERT_FALSE(track.error().code().empty());
      }
      // The same text also goes to the master reader. A refusal there is fine, but an accepted
      // master must have a variant.
      if (const auto master = core::streams::parse_hls_master_playlist(mutated, base)) {
        ASSERT_FALSE(master->variants.empty()) << name << " round " << round;
        ASSERT_LE(master->variants.size() + master->renditions.size(), lines) << name << " round " << round;
      }
    }
  }
  // Guards against an empty pass: if every mutation were refused, the bounds above would never be
  // checked.
  EXPECT_GT(plans, 0u) << "mutations that still read as playlists";
}

TEST(StreamMutationTest, DashReaderEndsWithABoundedPlanOrAnError) {
  const auto files = seeds("dash");
  ASSERT_FALSE(files.empty());
  const auto base = test_url("https://cdn.test/d/manifest.mpd");
  std::mt19937 random(20261217);
  std::size_t plans = 0;
  for (const auto& [name, text] : files) {
    for (int round = 0; round < kRounds; ++round) {
      const auto mutated = mutate(text, random);
      const auto tracks = core::streams::parse_dash_manifest(mutated, base, round % 2 ? std::optional<std::uint32_t>(720) : std::nullopt);
      if (!tracks) continue;
      ++plans;
      ASSERT_GE(tracks->size(), 1u);
      ASSERT_LE(tracks->size(), 2u) << name << " round " << round;
      for (const auto& track : *tracks) {
        // A short repeat count can stand for very many segments, so the length of the text is no
        // bound here. The limit is the plan's byte budget divided by the size of one record.
        ASSERT_LE(track.segments.size(), core::streams::kMaxTrackPlanBytes / sizeof(core::streams::StreamSegment))
            << name << " round " << round;
      }
    }
  }
  EXPECT_GT(plans, 0u) << "mutations that still read as manifests";
}

}  // namespace
}  // namespace orvane::test
