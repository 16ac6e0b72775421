// Prints the plan that the stream readers make of a playlist or manifest file, for looking at
// real streams: stream_plan FILE BASE_URL [MAX_HEIGHT]
// BASE_URL is the address the file was fetched from; relative references resolve against it.
// A master playlist prints its variants, its audio renditions and the variant the choice takes.

#include <fstream>
#include <iostream>
#include <string>

#include "base/decimal.hpp"
#include "base/hex.hpp"
#include "base/unicode.hpp"
#include "core/streams/dash.hpp"
#include "core/streams/hls.hpp"
#include "core/streams/variant.hpp"

namespace {

using namespace orvane::core::streams;

// Reads a saved playlist or manifest, has the matching parser turn it into tracks or variants, and
// prints the result as plain lines. main picks the parser from the text itself, not from the file
// name: first HLS against everything else, then master against media playlist. A master playlist
// goes to print_master, which also runs the variant choice; the other kinds go to print_track.
// Parser errors pass through fail and exit with 1, while bad arguments or an unreadable file exit
// with 2.
void print_track(const StreamTrack& track) {
  std::cout << (track.audio ? "audio" : "video") << " track, " << track.container << ", " << track.segments.size()
            << " segments\n";
  for (const auto& s : track.segments) {
    std::cout << "  " << s.url;
    // Printed as offset+length, not first and last byte: "bytes 1000+500" covers bytes 1000 to
    // 1499.
    if (s.range) std::cout << " bytes " << s.range->offset << "+" << s.range->length;
    if (s.key) {
      // The IV is raw bytes; this views them as characters, without a copy, for hex_lower.
      const std::string_view iv(reinterpret_cast<const char*>(s.key->iv.data()), s.key->iv.size());
      std::cout << " key " << s.key->url << " iv " << orvane::base::hex_lower(iv);
    }
    std::cout << "\n";
  }
}

int print_master(const MasterPlaylist& master, std::optional<std::uint32_t> max_height) {
  // Filled in the order of master.variants, one entry for each, because the chosen index is used
  // on that list below. Skipping or sorting entries here would print the wrong variant.
  std::vector<VariantCandidate> candidates;
  for (const auto& v : master.variants) {
    candidates.push_back({v.height, v.bandwidth});
    std::cout << "variant " << v.url << " bandwidth " << v.bandwidth << " height " << v.height;
    if (v.audio_group) std::cout << " audio " << *v.audio_group;
    std::cout << "\n";
  }
  for (const auto& r : master.renditions) {
    std::cout << "audio rendition " << r.group_id << (r.is_default ? " default " : " ") << r.url << "\n";
  }
  const auto chosen = *choose_variant(candidates, max_height);
  const auto& variant = master.variants[chosen];
  std::cout << "chosen variant " << chosen << ": " << variant.url << "\n";
  if (variant.audio_group) {
    // A variant can name a group for which the lookup finds no address; then no audio line is
    // printed.
    if (auto audio = find_audio_rendition(master, *variant.audio_group)) std::cout << "with audio " << *audio << "\n";
  }
  return 0;
}

int fail(const orvane::proto::EngineError& error) {
  std::cerr << "stream_plan: " << error.display() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: stream_plan FILE BASE_URL [MAX_HEIGHT]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "stream_plan: cannot read " << argv[1] << "\n";
    return 2;
  }
  const std::string text = orvane::base::to_valid_utf8(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  const auto base = orvane::base::Url::parse(argv[2]);
  if (!base) {
    std::cerr << "stream_plan: not an address: " << argv[2] << "\n";
    return 2;
  }
  std::optional<std::uint32_t> max_height;
  if (argc == 4) max_height = orvane::base::parse_decimal<std::uint32_t>(argv[3]);

  // Leading white space is skipped for this test only; the parsers get the full text.
  if (orvane::base::trim_start(text).starts_with("#EXTM3U")) {
    // This tag lists a variant and so occurs in master playlists; a media playlist lists segments
    // instead.
    if (text.find("#EXT-X-STREAM-INF") != std::string::npos) {
      auto master = parse_hls_master_playlist(text, *base);
      return master ? print_master(*master, max_height) : fail(master.error());
    }
    auto track = parse_hls_media_playlist(text, *base, false);
    if (!track) return fail(track.error());
    print_track(*track);
    return 0;
  }
  // Whatever does not start as HLS is tried as DASH, so a file of some other kind ends in this
  // parser's error. The height limit goes into the parser, which returns tracks rather than
  // variants to choose from.
  auto tracks = parse_dash_manifest(text, *base, max_height);
  if (!tracks) return fail(tracks.error());
  for (const auto& track : *tracks) print_track(track);
  return 0;
}
