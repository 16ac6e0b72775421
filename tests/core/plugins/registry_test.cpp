// The plugins folder and its registry: scan order, duplicates, install, replacement and removal.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/plugins/registry.hpp"
#include "tests/core/plugins/plugin_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
namespace plugins = core::plugins;

// The id, name and version go into the JSON unescaped, so they must hold no quotes or backslashes.
// The module's resolve answers "[]", the default of manifest_module.
std::string module_for(const std::string& id, const std::string& name, const std::string& version = "1") {
  return manifest_module(R"({"id":")" + id + R"(","name":")" + name + R"(","version":")" + version +
                         R"(","matches":["x.org"]})");
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next call reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets its own fixture object and so two new temp folders: data_ for the registry,
// sources_ for files still to be installed. Writing straight into folder() skips the install step
// and shows what a scan makes of files placed by hand.
class PluginRegistry : public ::testing::Test {
 protected:
  fs::path folder() const { return plugins::plugins_folder(data_.path()); }
  // A module file outside the plugins folder, to install from.
  fs::path source(const std::string& bytes) {
    // The names run m1.wasm, m2.wasm and so on, unrelated to the module's id, so an installed file
    // called after the id cannot have got its name from here.
    const auto path = sources_.path() / ("m" + std::to_string(++count_) + ".wasm");
    write(path, bytes);
    return path;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& info : plugins::list_plugins(data_.path())) out.push_back(info.name);
    return out;
  }

  TempDir data_;
  TempDir sources_;
  int count_ = 0;
};

TEST_F(PluginRegistry, NoFolderListsNothing) { EXPECT_TRUE(plugins::list_plugins(data_.path()).empty()); }

TEST_F(PluginRegistry, InstallWritesTheIdsFileAndListsByLowerCasedName) {
  // Installed in the order beta, Alpha, alpha, so the listing passes only if it sorts.
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{"b", "beta"}, {"a1", "Alpha"}, {"a2", "alpha"}}) {
    auto info = plugins::install_plugin(data_.path(), source(module_for(id, name)));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->file, id + ".wasm");
    EXPECT_TRUE(fs::exists(folder() / (id + ".wasm")));
  }
  const auto listed = names();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2], "beta");
  // Both names become "alpha" in lower case, a tie whose order the test leaves open.
  EXPECT_TRUE((listed[0] == "Alpha" && listed[1] == "alpha") || (listed[0] == "alpha" && listed[1] == "Alpha"));
  // Files are named by the engine; the folder holds the installed modules and nothing else.
  for (const auto& info : plugins::list_plugins(data_.path())) EXPECT_EQ(info.file, info.id + ".wasm");
}

TEST_F(PluginRegistry, ReplacingAnIdRemovesItsOldFile) {
  write(folder() / "Old Name.WASM", module_for("same", "Same", "1"));
  // Listing first proves that a file with a space and an upper-case extension is picked up. It
  // also means the install has to renew a list that was already given out.
  ASSERT_EQ(names(), std::vector<std::string>{"Same"});
  auto info = plugins::install_plugin(data_.path(), source(module_for("same", "Same", "2")));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_FALSE(fs::exists(folder() / "Old Name.WASM"));
  const auto listed = plugins::list_plugins(data_.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].version, "2");
  EXPECT_EQ(listed[0].file, "same.wasm");
}

TEST_F(PluginRegistry, AFailedWriteKeepsThePluginItWouldReplace) {
  write(folder() / "Old.wasm", module_for("keep", "Keep", "1"));
  // A folder where the new file should go makes the install fail after the module was checked.
  fs::create_directories(folder() / "keep.wasm" / "blocker");
  auto info = plugins::install_plugin(data_.path(), source(module_for("keep", "Keep", "2")));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code(), "disk");
  EXPECT_TRUE(fs::exists(folder() / "Old.wasm"));
  // A failed install has to leave no temporary file behind, and Old.wasm must still be there: the
  // old file may go only once the new one is in place.
  EXPECT_FALSE(fs::exists(folder() / "keep.wasm.tmp"));
  const auto listed = plugins::list_plugins(data_.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].version, "1");
  EXPECT_EQ(listed[0].file, "Old.wasm");
}

TEST_F(PluginRegistry, TheFirstFileOfAnIdWinsAndBrokenFilesAreSkipped) {
  write(folder() / "one.wasm", module_for("dup", "One"));
  write(folder() / "two.wasm", module_for("dup", "Two"));
  write(folder() / "broken.wasm", "not a module");
  // A valid module under .txt, so its extension is what keeps it out; sub.wasm below is the
  // reverse, a folder with the right extension.
  write(folder() / "readme.txt", module_for("txt", "Text"));
  fs::create_directories(folder() / "sub.wasm");
  const auto before = PluginLog::get().size();
  const auto listed = names();
  ASSERT_EQ(listed.size(), 1u);
  // The order of a folder's entries is unspecified, so either file may be met first. The loser is
  // left out of the list but stays on disk.
  EXPECT_TRUE(listed[0] == "One" || listed[0] == "Two");
  EXPECT_TRUE(fs::exists(folder() / "one.wasm") && fs::exists(folder() / "two.wasm"));
  const auto lines = PluginLog::get().since(before);
  const auto has = [&](std::string_view message) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.message == message; });
  };
  EXPECT_TRUE(has("plugin not loaded"));
  EXPECT_TRUE(has("a plugin with this id is already loaded"));
  // Cached: a second list does not scan, so it logs nothing.
  const auto after = PluginLog::get().size();
  (void)names();
  EXPECT_EQ(PluginLog::get().size(), after);
}

TEST_F(PluginRegistry, InstallRefusals) {
  EXPECT_EQ(plugins::install_plugin(data_.path(), sources_.path() / "missing.wasm").error().code(), "disk");
  const auto big = sources_.path() / "big.wasm";
  std::ofstream(big).close();
  fs::resize_file(big, plugins::kMaxPluginFile + 1);
  EXPECT_EQ(plugins::install_plugin(data_.path(), big).error().display(), "plugin: the file is too large for a plugin");
  // Exactly 32 MiB is read and tested.
  fs::resize_file(big, plugins::kMaxPluginFile);
  // The file is all zeros, so it must fail, but with the module error and not the size error: that
  // shows the limit itself is still allowed. Only the start is compared because the reason after
  // the colon is free to vary.
  EXPECT_TRUE(plugins::install_plugin(data_.path(), big).error().display().starts_with(
      "plugin: not a WebAssembly module: "));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(PluginRegistry, RemoveDeletesTheFileOfThatIdOnly) {
  ASSERT_TRUE(plugins::install_plugin(data_.path(), source(module_for("gone", "Gone"))));
  // "Gone" is the display name while the id is "gone": the lookup goes by id and minds case. The
  // successful removal afterwards shows that the first try left the plugin alone.
  auto missing = plugins::remove_plugin(data_.path(), "Gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: plugin Gone");
  ASSERT_TRUE(plugins::remove_plugin(data_.path(), "gone"));
  EXPECT_FALSE(fs::exists(folder() / "gone.wasm"));
  EXPECT_TRUE(names().empty());
}

TEST_F(PluginRegistry, HandlesOutliveTheirEntry) {
  ASSERT_TRUE(plugins::install_plugin(data_.path(), source(module_for("held", "Held"))));
  // The handle is taken before the removal and keeps the loaded plugin alive through shared
  // ownership, so the manifest call still works once the file is gone.
  auto held = plugins::scan_plugins(data_.path());
  ASSERT_TRUE(plugins::remove_plugin(data_.path(), "held"));
  ASSERT_EQ(held.size(), 1u);
  auto answer = plugins::call_plugin_export(*held[0], std::nullopt, "manifest", nullptr);
  EXPECT_TRUE(answer) << answer.error().display();
}

}  // namespace
}  // namespace orvane::test
