// Our reading of metainfo: names, file lists with the engine's refusal rules, trackers, info hash.

#include <utility>  // before the engine's headers

#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include "core/torrent/metainfo.hpp"

namespace orvane::core::torrent {
namespace {

namespace lt = libtorrent;

// Builds one item of `info.files`. The path goes in as a list of components, so {"d", "b"} stands
// for d/b, and an empty vector gives an empty list, not a missing key. `attr` is written when it
// is not empty; the padding case passes "p".
lt::entry file_entry(std::vector<std::string> path, std::int64_t length, std::string attr = "") {
  lt::entry f(lt::entry::dictionary_t);
  lt::entry::list_type parts;
  for (auto& p : path) parts.emplace_back(p);
  f["path"] = parts;
  f["length"] = length;
  if (!attr.empty()) f["attr"] = attr;
  return f;
}

std::string encode(const lt::entry& e) {
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

// Wraps the files into a whole document and returns its bytes. One 20-byte entry in `pieces` is
// enough because the lengths used here add up to at most 20 bytes, far below one piece of 16384.
std::string multi(std::vector<lt::entry> files, std::string name = "set") {
  lt::entry root(lt::entry::dictionary_t);
  root["info"]["name"] = name;
  root["info"]["piece length"] = 16384;
  root["info"]["pieces"] = std::string(20, 'x');
  lt::entry::list_type list(files.begin(), files.end());
  root["info"]["files"] = list;
  return encode(root);
}

// The name of a file list is its top folder: one that climbs out or names another place refuses
// the list, while the name itself is still reported.
TEST(Metainfo, ATopFolderThatLeavesTheDownloadFolderRefusesTheList) {
  // The last name holds a single backslash, so both separators are covered, whichever platform
  // runs the test.
  for (const std::string name : {"..", "/etc", "a/b", "a\\b"}) {
    SCOPED_TRACE(name);
    auto meta = read_metainfo(multi({file_entry({"a"}, 1)}, name));
    ASSERT_TRUE(meta) << meta.error().display();
    // The refused name must still come back unchanged, not cleaned or emptied.
    EXPECT_EQ(meta->name, name);
    EXPECT_FALSE(meta->files);
  }
  // The same file under a harmless name. Without this check, a reader that refused every list
  // would pass the loop above.
  auto plain = read_metainfo(multi({file_entry({"a"}, 1)}, "fine"));
  ASSERT_TRUE(plain && plain->files);
}

TEST(Metainfo, FileListsFollowTheEnginesRefusals) {
  struct Case {
    std::string_view what;
    std::string bytes;
    // nullopt means that the list is refused while the metainfo itself still reads; a value gives
    // the full paths, top folder first, in index order.
    std::optional<std::vector<std::string>> paths;
  };
  const Case cases[] = {
      {"two files", multi({file_entry({"a"}, 1), file_entry({"d", "b"}, 2)}), std::vector<std::string>{"set/a", "set/d/b"}},
      {"a padding file keeps its index and may repeat",
       multi({file_entry({"a"}, 1), file_entry({".pad", "9"}, 9, "p"), file_entry({".pad", "9"}, 9, "p"), file_entry({"b"}, 1)}),
       std::vector<std::string>{"set/a", "set/.pad/9", "set/.pad/9", "set/b"}},
      {"a parent step", multi({file_entry({"..", "etc"}, 1)}), std::nullopt},
      {"a separator inside a component", multi({file_entry({"a/b"}, 1)}), std::nullopt},
      {"no path components", multi({file_entry({}, 1)}), std::nullopt},
      {"lengths adding up to 0", multi({file_entry({"a"}, 0)}), std::nullopt},
      {"two equal paths", multi({file_entry({"a"}, 1), file_entry({"a"}, 2)}), std::nullopt},
      {"no files", multi({}), std::nullopt},
      {"an absolute path", multi({file_entry({"", "etc", "x"}, 1)}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    auto meta = read_metainfo(c.bytes);
    ASSERT_TRUE(meta) << meta.error().display();
    // Tells that the document carries a `files` list, so it holds for the refused lists and for
    // the empty one too. The single-file test below expects false.
    EXPECT_TRUE(meta->has_file_list);
    EXPECT_EQ(meta->name, "set");
    // 40 characters is a 20-byte SHA-1 written in hex.
    EXPECT_EQ(meta->info_hash.size(), 40u);
    if (!c.paths) {
      EXPECT_FALSE(meta->files);
      // A refused list has nothing to compare, and going on would read through an empty optional.
      continue;
    }
    ASSERT_TRUE(meta->files);
    std::vector<std::string> paths;
    for (const auto& f : *meta->files) paths.push_back(f.path);
    // Order matters here: the paths are compared by position, so a padding file that was dropped
    // or merged with its twin would shift the index of "set/b" from 3.
    EXPECT_EQ(paths, *c.paths);
  }
}

// With neither `name` nor `files`, the one file still needs a path, so it gets a fixed one, while
// `name` stays empty to show that the document gave none.
TEST(Metainfo, ASingleFileWithoutANameIsTorrentContent) {
  lt::entry root(lt::entry::dictionary_t);
  root["info"]["length"] = 5;
  root["info"]["piece length"] = 16384;
  root["info"]["pieces"] = std::string(20, 'x');
  root["announce"] = "http://single/announce";
  auto meta = read_metainfo(encode(root));
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->has_file_list);
  EXPECT_FALSE(meta->name);
  ASSERT_TRUE(meta->files);
  ASSERT_EQ(meta->files->size(), 1u);
  EXPECT_EQ((*meta->files)[0].path, "torrent-content");
  // A lone `announce` becomes a list of one, so callers read trackers the same way for both forms.
  EXPECT_EQ(meta->trackers, std::vector<std::string>{"http://single/announce"});
}

// The two tiers are flattened in document order into t1, t2, t3, and the single address must not
// be added to them. The info here has no piece fields, and the reader is expected to accept that.
TEST(Metainfo, TheAnnounceListWinsOverTheSingleAnnounce) {
  lt::entry root(lt::entry::dictionary_t);
  root["info"]["name"] = "n";
  root["info"]["length"] = 5;
  root["announce"] = "http://single/announce";
  root["announce-list"] = lt::entry::list_type{lt::entry::list_type{lt::entry("http://t1/a"), lt::entry("http://t2/a")},
                                               lt::entry::list_type{lt::entry("http://t3/a")}};
  auto meta = read_metainfo(encode(root));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->trackers, (std::vector<std::string>{"http://t1/a", "http://t2/a", "http://t3/a"}));
}

TEST(Metainfo, BytesThatAreNotMetainfoAreRefused) {
  // From the outside in: no bytes, text that is not bencode, a valid integer where a dictionary is
  // needed, a dictionary without `info`, and an `info` that is the number 1.
  for (const std::string_view bytes : {"", "not bencode", "i5e", "d4:name1:xe", "d4:infoi1ee"}) {
    EXPECT_FALSE(read_metainfo(bytes)) << bytes;
  }
}

}  // namespace
}  // namespace orvane::core::torrent
