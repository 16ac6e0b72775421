// Helper programs: where they are found, how their versions are read, and their installation and
// updates from a release host on 127.0.0.1 over HTTPS.

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/helpers/install.hpp"
#include "core/helpers/locate.hpp"
#include "core/helpers/updates.hpp"
#include "core/helpers/versions.hpp"
#include "core/post/checksum.hpp"
#include "platform/process.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::HttpServer;
using test::run_coro;

// ---- fixtures ----

void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // An existing file is overwritten. The permissions are set explicitly afterwards, so the
  // process's umask has no say in the final mode.
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement. The content is therefore
  // on file before the mode changes, and a program is no longer open for writing when a test runs
  // it.
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as empty, so comparing the result with non-empty content
  // also shows that the file exists.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path write_program(const fs::path& path, const std::string& body) {
  // The owner's execute bit and the "#!/bin/sh" line together let the body run as a program under
  // its own path.
  write_file(path, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
  return path;
}

std::string sha256_of(const std::string& content) {
  test::TempDir dir;
  write_file(dir.path() / "f", content);
  // hash_file works on a path, so the content takes a detour through a temporary folder. The
  // digest is copied out before that folder goes.
  return *hash_file(dir.path() / "f", "sha256");
}

// An archive built by python's tarfile/zipfile, so members may carry names and links that no
// well-behaved packer would write. Each member: [name, "file"|"link"|"dir", content or target].
std::string make_archive(const std::string& kind, const std::string& members_json) {
  test::TempDir dir;
  const auto out = dir.path() / "archive";
  // With "python3 -c", sys.argv[0] is "-c", so the three arguments start at index 1. A zip entry
  // keeps its Unix mode in the upper 16 bits of external_attr: 0o120777 marks a symbolic link,
  // whose target is the entry's content. A tar link has its own type and names the target in
  // linkname. "dir" has a meaning for tar only.
  const std::string script = R"(
import io, json, sys, tarfile, zipfile
kind, out, members = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
if kind == "zip":
    with zipfile.ZipFile(out, "w") as z:
        for name, type_, value in members:
            info = zipfile.ZipInfo(name)
            if type_ == "link":
                info.external_attr = (0o120777 << 16)
            else:
                info.external_attr = (0o100755 << 16)
            z.writestr(info, value)
else:
    with tarfile.open(out, "w:xz") as t:
        for name, type_, value in members:
            info = tarfile.TarInfo(name)
            if type_ == "link":
                info.type, info.linkname = tarfile.SYMTYPE, value
                t.addfile(info)
            elif type_ == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                data = value.encode()
                info.size, info.mode = len(data), 0o755
                t.addfile(info, io.BytesIO(data))
)";
  const auto status = platform::run_and_wait({"python3", "-c", script, kind, out.string(), members_json});
  // A missing python3 or a failed script ends the test here, rather than letting a broken archive
  // pass for one that the installer should refuse.
  if (!status || *status != 0) throw std::runtime_error("could not build the archive");
  return read_file(out);
}

constexpr std::string_view kTag = "2025.01.02";
// Must print exactly kTag. The update tests count an installed copy as current when its version
// equals the release tag, so the two change together.
const std::string kFakeExtractor = "#!/bin/sh\necho 2025.01.02\n";
// The version is the third word of this line, so tests expect "9.9-test" after an installation.
const std::string kFakeFfmpeg = "#!/bin/sh\necho 'ffmpeg version 9.9-test Copyright (c) the developers'\n";

// The release host: each helper's asset and checksum file under the paths the sources name.
class ReleaseHost {
 public:
  // The latest-release address answers with a redirect to the tag's page. That page's body holds
  // no version, so the tag can be learned only from the address the redirect leads to.
  ReleaseHost() {
    server.script("/yt-dlp/yt-dlp/releases/latest", [](const HttpServer::Request&) {
      HttpServer::Response r;
      r.status = 302;
      r.headers = {{"Location", "/yt-dlp/yt-dlp/releases/tag/" + std::string(kTag)}};
      return r;
    });
    server.serve("/yt-dlp/yt-dlp/releases/tag/" + std::string(kTag), "release page");
    publish("yt-dlp", kFakeExtractor);
    // ffprobe is packed beside ffmpeg on purpose: an installation must pick out the one program
    // and leave nothing of the other.
    publish("ffmpeg", make_archive("tar", R"([["ffmpeg-master/bin/ffmpeg","file",")" + escaped(kFakeFfmpeg) +
                                              R"("],["ffmpeg-master/bin/ffprobe","file","x"]])"));
  }

  static std::string escaped(const std::string& text) {
    // Escapes line feeds, quotes and backslashes, which is enough for the fake scripts above.
    // Another control character in the text would make the JSON given to make_archive invalid.
    std::string out;
    for (const char c : text) {
      if (c == '\n') out += "\\n";
      else if (c == '"' || c == '\\') out += std::string("\\") + c;
      else out += c;
    }
    return out;
  }

  // Serves `asset` as the helper's release with a matching checksum file (or `digest` instead).
  void publish(std::string_view helper, const std::string& asset, std::optional<std::string> digest = std::nullopt) {
    // The paths come from helper_source instead of being spelled out, so publish, asset_hits and
    // the answers scripted in single tests all mean the same address. Publishing again replaces
    // both the asset and its checksum file.
    const auto source = *helper_source(helper, "");
    const auto sum = digest.value_or(sha256_of(asset));
    server.serve(source.url, asset, "application/octet-stream");
    // Another file's entry comes first, so the digest has to be found by the asset's name and not
    // taken from the first line.
    server.serve(*source.checksum_url, "0000000000000000000000000000000000000000000000000000000000000000  other-file\n" + sum +
                                           "  " + source.asset + "\n");
  }

  std::size_t asset_hits(std::string_view helper) const { return server.hits(helper_source(helper, "")->url); }

  HttpServer server{HttpServer::Tls::SelfSigned};
};

net::SharedHttpClient trusting_client(const HttpServer& server) {
  net::ClientConfig config;
  // The server signs its own certificate, so that certificate is handed over as the trusted
  // authority. A client with a default configuration refuses the same server, which
  // OnlyHttpsWithVerifiedCertificates relies on.
  config.ca_file = server.cert_file().string();
  return std::make_shared<const net::HttpClient>(config);
}

// Stands in for the engine with settings in memory and a clock that moves only when a test
// advances it. Settings, events and the store counter change under the mutex. Tests read events
// and stores directly, so they must do so after the work has finished.
class FakeHost final : public HelperHost {
 public:
  FakeHost(net::SharedHttpClient client, std::string host) : client_(std::move(client)) {
    settings_[std::string(keys_host)] = std::move(host);
    settings_["media.auto_update_ytdlp"] = true;
    settings_["media.ytdlp_path"] = "";
    // Zero stands for a check that never ran, so on a new host the weekly check is due at once.
    settings_["media.helpers_last_check"] = 0;
  }
  static constexpr std::string_view keys_host = "media.helpers_host";

  const fs::path& data_dir() const override { return data_.path(); }
  net::SharedHttpClient http_client() const override { return client_; }
  json::Value setting(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    // A key that was never set gives a JSON null, not an error.
    return settings_.value(std::string(key), json::Value());
  }
  bool store_setting(std::string_view key, json::Value value) override {
    std::lock_guard lock(mutex_);
    settings_[std::string(key)] = std::move(value);
    // Counts every write, those made through set() included. A test that counts the stores of the
    // code under test must reset it after its own setup.
    ++stores;
    return true;
  }
  void emit(proto::Event event) override {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
  }
  Timers& timers() override { return timers_; }
  BlockingPool& blocking() override { return pool_; }
  CancellationToken stop_token() const override { return stop_; }
  // Only records the task and starts nothing. A test can thus look at the state between scheduling
  // and running, and chooses whether the task runs at all.
  void spawn(asio::awaitable<void> task, std::string_view) override { spawned.push_back(std::move(task)); }

  void set(const std::string& key, json::Value value) { store_setting(key, std::move(value)); }
  ManualTimers& clock() { return timers_; }

  std::vector<proto::Event> events;
  std::vector<asio::awaitable<void>> spawned;
  int stores = 0;

 private:
  mutable std::mutex mutex_;
  json::Value settings_ = json::Value::object();
  test::TempDir data_;
  net::SharedHttpClient client_;
  ManualTimers timers_;
  BlockingPool pool_{1};
  CancellationToken stop_;
};

// Each test starts with no path overrides and restores them.
class Helpers : public ::testing::Test {
 protected:
  void SetUp() override { set_helper_path_overrides({}); }
  void TearDown() override { set_helper_path_overrides({}); }

  template <class T>
  T run(asio::awaitable<T> coro) {
    return run_coro(io_, std::move(coro));
  }
  // Gives a task without a result a value to return, so that recorded tasks can go through run()
  // like other coroutines.
  static asio::awaitable<bool> finished(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  asio::io_context io_;
  BlockingPool pool_{1};  // after the io_context: destroyed before it
};

// ---- locations ----

TEST_F(Helpers, HelperPathOrder) {
  test::TempDir root;
  const auto data = root.path() / "data";
  // The order under test is override, managed folder, then PATH, with PATH left out for yt-dlp. An
  // override that is set decides alone: if it names a missing file or a folder, nothing else is
  // tried.
  const auto managed = helpers_dir(data);
  const auto path_a = root.path() / "a";
  const auto path_b = root.path() / "b";
  struct Case {
    std::string name;
    std::string helper;
    std::vector<fs::path> files;  // created (empty) before the lookup
    HelperPathOverrides overrides;
    std::string path_var;
    std::optional<fs::path> expected;
  };
  const std::string both = (path_a.string() + ":" + path_b.string());
  // The working folder is the test's own, so a program put there stays the test's.
  const auto here = root.path() / "cwd";
  fs::create_directories(here);
  // The working folder belongs to the whole process and is put back at the end. The checks in
  // between use EXPECT, because a failed ASSERT would return from the test and leave later tests
  // in a folder that is gone.
  const auto cwd = fs::current_path();
  fs::current_path(here);
  // Built after the change of folder because one case calls fs::relative, which measures from the
  // working folder. From "cwd" the entry comes out as "../a", which does lead to path_a, so the
  // lookup must skip it for being relative and not for leading nowhere.
  const std::vector<Case> cases = {
      {"override to a missing file decides", "yt-dlp", {managed / "yt-dlp"}, {(root.path() / "none").string(), ""}, both, std::nullopt},
      {"override to a folder", "ffmpeg", {path_a / "ffmpeg"}, {"", root.path().string()}, both, std::nullopt},
      {"override to a file", "ffmpeg", {root.path() / "mine"}, {"", (root.path() / "mine").string()}, both, root.path() / "mine"},
      {"ffmpeg only on PATH", "ffmpeg", {path_b / "ffmpeg"}, {}, both, path_b / "ffmpeg"},
      {"yt-dlp never from PATH", "yt-dlp", {path_a / "yt-dlp"}, {}, both, std::nullopt},
      {"managed copy before PATH", "deno", {managed / "deno", path_a / "deno"}, {}, both, managed / "deno"},
      {"first PATH folder wins", "deno", {path_a / "deno", path_b / "deno"}, {}, both, path_a / "deno"},
      {"empty PATH entries skipped", "deno", {path_b / "deno"}, {}, "::" + path_b.string() + ":", path_b / "deno"},
      // Read against the working folder, "." and "a" would run whatever lies there.
      {"an empty entry never means the working folder", "ffmpeg", {here / "ffmpeg"}, {}, ":" + path_b.string(), std::nullopt},
      {"a \".\" entry is skipped", "ffmpeg", {here / "ffmpeg", path_b / "ffmpeg"}, {}, ".:" + path_b.string(), path_b / "ffmpeg"},
      {"a relative entry is skipped", "deno", {path_a / "deno"}, {}, fs::relative(path_a).string(), std::nullopt},
      {"a folder on PATH is no program", "deno", {}, {}, both, std::nullopt},
      {"an unknown name", "other", {managed / "other"}, {}, both, managed / "other"},
  };
  for (const auto& c : cases) {
    // The cases share one root, so whatever an earlier one put in these folders goes first. The
    // working folder itself must stay, and its files are removed one by one at the end of the
    // case.
    fs::remove_all(data);
    fs::remove_all(path_a);
    fs::remove_all(path_b);
    // The files list can only make files, so this case gets its folder here, after the cleanup.
    if (c.name == "a folder on PATH is no program") fs::create_directories(path_a / "deno");
    for (const auto& f : c.files) write_file(f, "", fs::perms::owner_all);
    set_helper_path_overrides(c.overrides);
    // Lives for one pass of the loop, so each case starts from the test program's own PATH.
    test::ScopedEnv path("PATH", c.path_var);
    EXPECT_EQ(helper_path(data, c.helper), c.expected) << c.name;
    for (const auto& f : c.files) {
      if (f.parent_path() == here) fs::remove(f);
    }
  }
  fs::current_path(cwd);
}

TEST_F(Helpers, NoPathVariableFindsNothingOnPath) {
  test::TempDir root;
  // The variable is absent here, not empty, and the lookup has to treat that as nothing found.
  test::ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(helper_path(root.path(), "ffmpeg"), std::nullopt);
}

// ---- running and versions ----

TEST_F(Helpers, RunHelperOutcomes) {
  test::TempDir dir;
  // The raw string leaves the octal escapes to the shell's printf, which writes the bytes 0xFF and
  // 0xC0. Neither can stand alone in UTF-8.
  const auto invalid = write_program(dir.path() / "invalid", R"(printf 'a\377b'; printf '\300' >&2)");
  auto out = run(run_helper(invalid, {}, std::chrono::seconds(60)));
  ASSERT_TRUE(out);
  // Each bad byte becomes U+FFFD, in UTF-8 EF BF BD. The literal is split because a hex escape
  // takes as many hex digits as follow, and "\xBDb" would be read as one number.
  EXPECT_EQ(out->out, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(out->err, "\xEF\xBF\xBD");
  EXPECT_TRUE(out->success);

  auto missing = run(run_helper(dir.path() / "none", {}, std::chrono::seconds(60)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "helper_missing");

  const auto sleeper = write_program(dir.path() / "sleeper", "sleep 600");
  // 200 ms against a sleep of 600 seconds: the time limit has to end the run, and it gives a
  // different error code from a missing program.
  auto late = run(run_helper(sleeper, {}, std::chrono::milliseconds(200)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), "extract_failed");

  CancellationToken token;
  // Cancelled before the run starts. With the limit at 600 seconds, a prompt return can come only
  // from the token.
  token.cancel();
  auto cancelled = run(run_helper(sleeper, {}, std::chrono::seconds(600), token));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "cancelled");
}

TEST_F(Helpers, VersionsReadFromTheFirstLine) {
  struct Case {
    std::string name;
    std::string helper;
    std::string body;
    std::optional<std::string> expected;
  };
  // An empty first line and no output at all differ: a bare "echo" prints one line feed and gives
  // the version "", while text on stderr alone gives none. In the first case the spaces and the
  // carriage return around the version are trimmed, and the exit status is ignored.
  const std::vector<Case> cases = {
      {"exit 1 still gives the version", "deno", "printf ' deno 1.2.3 \\r\\nmore\\n'; exit 1", "deno 1.2.3"},
      {"ffmpeg's third word", "ffmpeg", "echo 'ffmpeg version 6.0-static Copyright'", "6.0-static"},
      {"ffmpeg with two words", "ffmpeg", "echo 'ffmpeg version'", std::nullopt},
      {"an empty first line is a version", "deno", "echo", ""},
      {"nothing on stdout", "deno", "echo 'deno 9' >&2", std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir data;
    // The remembered version outlives the temporary folder, since it is kept by helper name.
    // Setting a known value first makes each case independent of the one before.
    remember_helper_version(c.helper, "earlier");
    write_program(helpers_dir(data.path()) / c.helper, c.body);
    EXPECT_EQ(run(helper_version(data.path(), c.helper)), c.expected) << c.name;
    // A failed read keeps what was remembered.
    EXPECT_EQ(cached_helper_version(c.helper), c.expected.value_or("earlier")) << c.name;
  }
}

// ---- checksum files ----

TEST(ChecksumFile, Forms) {
  const std::string d(64, 'a');
  const std::string D(64, 'A');
  const std::string e(64, 'e');
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> expected;
  };
  // Three forms are accepted: a "Hash" line with a colon, a digest standing alone, and a list of
  // digests with file names. The first "Hash:" line decides its form, so a 63-digit value there is
  // not made good by a correct second line, though the list is still tried. Digests come back in
  // lower case.
  const std::vector<Case> cases = {
      {"Hash line, upper case", "Algorithm : SHA256\nHash   : " + D + "\n", d},
      {"bare digest", d + "\n", d},
      {"two words are no bare digest", d + " extra\n", std::nullopt},
      {"list, two spaces", e + "  other.exe\n" + d + "  yt-dlp.exe\n", d},
      {"list, one space and a star", d + " *yt-dlp.exe\r\n", d},
      {"a longer name does not match", d + "  yt-dlp.exe.sig\n", std::nullopt},
      {"a short first Hash line ends that form", "Hash: " + std::string(63, 'a') + "\nHash: " + d + "\n", std::nullopt},
      {"the list is still tried after a bad Hash line", "Hash: xyz\n" + d + "  yt-dlp.exe\n", d},
      {"Hash without colon is skipped", "Hash " + e + "\nHash: " + d, d},
      {"a 63-digit entry", std::string(63, 'a') + "  yt-dlp.exe\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_checksum_file(c.text, "yt-dlp.exe"), c.expected) << c.name;
}

// ---- installation ----

class Install : public Helpers {
 protected:
  HelperInstall install(const fs::path& data, HelperProgressFn progress = {}) {
    // The pool is borrowed from the fixture, which therefore has to outlive the installation. The
    // cancel token keeps its default unless a test sets it.
    HelperInstall i{trusting_client(host_.server), data, &pool_, host_.server.base_url()};
    if (progress) i.progress = std::move(progress);
    return i;
  }
  ReleaseHost host_;
};

TEST_F(Install, PlainAndArchivedHelpersLandExecutable) {
  test::TempDir data;
  ASSERT_TRUE(run(install_helper(install(data.path()), "yt-dlp"))) << host_.server.base_url();
  ASSERT_TRUE(run(install_helper(install(data.path()), "ffmpeg")));
  const auto dir = helpers_dir(data.path());
  EXPECT_EQ(read_file(dir / "yt-dlp"), kFakeExtractor);
  EXPECT_EQ(read_file(dir / "ffmpeg"), kFakeFfmpeg);
  for (const auto* name : {"yt-dlp", "ffmpeg"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    // yt-dlp arrives as plain bytes that carry no mode, so the installation itself has to set
    // 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
  }
  // Only the helpers themselves stay: no download, backup, work folder or ffprobe.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // A folder is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ffmpeg", "yt-dlp"}));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The installation also leaves the new version remembered, without a separate helper_version
  // call.
  EXPECT_EQ(cached_helper_version("ffmpeg"), "9.9-test");
}

TEST_F(Install, FailuresKeepTheOldHelper) {
  const auto zip_with = [](const std::string& members) { return make_archive("zip", members); };
  const auto tar_with = [](const std::string& members) { return make_archive("tar", members); };
  // A good program member. Placed beside a bad one, it shows that a single bad member refuses the
  // whole archive, even though the wanted program is in it.
  const std::string ok = R"(["deno","file","new"])";
  struct Case {
    std::string name;
    std::string helper;
    std::string asset;
    std::optional<std::string> digest;  // none: the asset's own
    std::string code;
  };
  const std::vector<Case> cases = {
      {"digest differs", "yt-dlp", "new", std::string(64, '0'), "checksum_mismatch"},
      {"archive without the program", "ffmpeg", tar_with(R"([["ffmpeg-master/bin/ffprobe","file","x"]])"), {}, "helper_missing"},
      {"program outside bin", "ffmpeg", tar_with(R"([["ffmpeg-master/ffmpeg","file","x"]])"), {}, "helper_missing"},
      {"member climbing out", "deno", zip_with(R"([["../escaped","file","x"],)" + ok + "]"), {}, "helper_missing"},
      {"program as a link", "ffmpeg", tar_with(R"([["ffmpeg-master/bin/ffmpeg","link","/bin/sh"]])"), {}, "helper_missing"},
      {"link beside the program", "deno", tar_with(R"([["out","link","/tmp"],)" + ok + "]"), {}, "helper_missing"},
      // would write the program over the installed one, through the link
      {"through a linked folder", "deno", tar_with(R"([["sub","link",".."],["sub/deno","file","x"]])"), {}, "helper_missing"},
      {"not an archive at all", "deno", "plain bytes", {}, "helper_missing"},
  };
  for (const auto& c : cases) {
    test::TempDir data;
    const auto dir = helpers_dir(data.path());
    // Each case starts with a working copy in place, so a failure has something to damage. The
    // content, and the folder listing below, must be the same afterwards.
    write_file(dir / c.helper, "old", fs::perms::owner_all);
    // deno's source is a zip: a tar in its place only has to fail the same way
    host_.publish(c.helper, c.asset, c.digest);
    auto done = run(install_helper(install(data.path()), c.helper));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().code(), c.code) << c.name;
    EXPECT_EQ(read_file(dir / c.helper), "old") << c.name;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // Only the old helper may remain: the download and the work folder have to go on the failure
    // path too.
    EXPECT_EQ(left, std::vector<std::string>{c.helper}) << c.name;
    // "../escaped" would land in a different place depending on the folder it is unpacked in, so
    // both the data folder and the parent of the helpers folder are checked.
    EXPECT_FALSE(fs::exists(data.path() / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists(dir.parent_path() / "escaped")) << c.name;
  }
}

TEST_F(Install, OnlyHttpsWithVerifiedCertificates) {
  HttpServer plain;
  plain.script("/to-plain", [&plain](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 302;
    r.headers = {{"Location", plain.url("/sums")}};
    return r;
  });
  test::TempDir data;
  // The release host itself over plain http.
  HelperInstall over_http{trusting_client(host_.server), data.path(), &pool_, plain.base_url()};
  EXPECT_FALSE(run(install_helper(over_http, "yt-dlp")));
  // A certificate the client does not trust.
  HelperInstall untrusted{std::make_shared<const net::HttpClient>(net::ClientConfig{}), data.path(), &pool_,
                          host_.server.base_url()};
  EXPECT_FALSE(run(install_helper(untrusted, "yt-dlp")));
  // A redirect from https to http.
  const auto source = *helper_source("yt-dlp", "");
  // The redirect sits on the checksum file because the installation asks for that first. It must
  // stop there: the plain server gets no request, and the asset is never asked for.
  host_.server.script(*source.checksum_url, [&plain](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 302;
    r.headers = {{"Location", plain.url("/sums")}};
    return r;
  });
  auto redirected = run(install_helper(install(data.path()), "yt-dlp"));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(plain.hits("/sums"), 0u);
  EXPECT_EQ(host_.asset_hits("yt-dlp"), 0u);
  EXPECT_FALSE(fs::exists(helpers_dir(data.path()) / "yt-dlp"));
}

TEST_F(Install, ErrorStatusIsANetworkError) {
  test::TempDir data;
  host_.server.script(*helper_source("yt-dlp", "")->checksum_url, [](const HttpServer::Request&) {
    HttpServer::Response r;
    r.status = 404;
    return r;
  });
  auto done = run(install_helper(install(data.path()), "yt-dlp"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), "network");
  // The checksum file is fetched before the asset, so an error there saves the whole download.
  EXPECT_EQ(host_.asset_hits("yt-dlp"), 0u);
}

TEST_F(Install, UnknownHelperHasNoSource) {
  test::TempDir data;
  auto done = run(install_helper(install(data.path()), "other"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), "helper_missing");
}

TEST_F(Install, ConcurrentEnsuresDownloadOnce) {
  test::TempDir data;
  std::vector<proto::Result<fs::path>> results;
  for (int i = 0; i < 2; ++i) {
    // Both coroutines are queued before the context runs, so they overlap within one run. The
    // first downloads, and the second waits and then finds the finished file, which makes one
    // request for two results.
    asio::co_spawn(io_, ensure_helper(install(data.path()), "yt-dlp"),
                   [&results](std::exception_ptr, proto::Result<fs::path> r) { results.push_back(std::move(r)); });
  }
  io_.run();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, helpers_dir(data.path()) / "yt-dlp");
  }
  EXPECT_EQ(host_.asset_hits("yt-dlp"), 1u);
}

// A pause or the engine's stop ends an installation, or the wait for another one, at once.
TEST_F(Install, ACancelledTokenEndsTheInstallationOrTheWaitForIt) {
  // yt-dlp: never taken from PATH, so it must be fetched.
  const auto source = *helper_source("yt-dlp", "");
  for (const bool behind_another : {false, true}) {
    SCOPED_TRACE(behind_another ? "while another installs" : "while its asset arrives");
    ReleaseHost host;  // its own: a released stall stays released
    test::TempDir data;
    CancellationToken mine;
    CancellationToken other;
    // The asset starts and then stalls; asking for it cancels `mine`.
    host.server.script(source.url, [mine](const HttpServer::Request&) mutable {
      mine.cancel();
      HttpServer::Response r;
      r.body = std::string(4096, 'x');
      r.cut_after = 100;
      r.stall = true;
      return r;
    });
    std::optional<proto::Result<fs::path>> mine_result;
    std::optional<proto::Result<fs::path>> other_result;
    // The optional tells a finished installation from a running one. The completion handler writes
    // through a reference to a local of the loop body, so the context must be drained before the
    // pass ends.
    const auto ensure = [&](CancellationToken token, std::optional<proto::Result<fs::path>>& result) {
      HelperInstall i{trusting_client(host.server), data.path(), &pool_, host.server.base_url()};
      i.cancel = std::move(token);
      asio::co_spawn(io_, ensure_helper(std::move(i), "yt-dlp"),
                     [&result](std::exception_ptr, proto::Result<fs::path> r) { result = std::move(r); });
    };
    // Behind another: the first holds the installation, and the second waits for it.
    if (behind_another) ensure(other, other_result);
    ensure(mine, mine_result);
    // The previous pass ended with run() out of work, which leaves the context stopped. Without
    // the restart, run_one() would return at once and the loop below would never end.
    io_.restart();
    while (!mine_result) io_.run_one();
    ASSERT_FALSE(*mine_result);
    EXPECT_EQ(mine_result->error().display(), net::cancelled_error().display());
    // Cancelling one waiter must not touch the installation it waits for, which is still stalled
    // here. In the first pass no other was started, so the value is absent as well.
    EXPECT_EQ(other_result.has_value(), false) << "the other installation goes on";
    // Ends the stalled installation so that run() can return. Without it, run() would wait on an
    // asset that never completes.
    other.cancel();
    io_.run();
    host.server.release_stalls();
    EXPECT_FALSE(fs::exists(helpers_dir(data.path()) / "yt-dlp"));
  }
}

TEST_F(Install, EnsureWithAnOverrideToAMissingFileInstallsButFindsNothing) {
  test::TempDir data;
  // The installation writes to the managed folder, but the lookup after it obeys the override,
  // which still names a missing file. So the file exists and the result is an error all the same.
  set_helper_path_overrides({"", (data.path() / "nowhere").string()});
  auto r = run(ensure_helper(install(data.path()), "ffmpeg"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "helper_missing");
  EXPECT_TRUE(fs::exists(helpers_dir(data.path()) / "ffmpeg"));
}

TEST_F(Install, ProgressEventsAreThrottled) {
  ManualTimers clock;
  std::vector<proto::event::HelpersProgress> seen;
  HelperProgress reporter([&seen](proto::Event e) { seen.push_back(std::get<proto::event::HelpersProgress>(e)); }, clock,
                          "ffmpeg");
  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    bool emits;
  };
  using std::chrono::milliseconds;
  // In running time the steps fall at 0, 100, 249, 250, 260, 270 and 570 ms. The event at 260 goes
  // out although only 10 ms have passed, because 100 of 100 bytes are in, and it restarts the
  // interval. The step at 270 has no total and waits like any other.
  const std::vector<Step> steps = {
      {milliseconds(0), 10, 100, true},     // the first goes out at once
      {milliseconds(100), 20, 100, false},  // within 250 ms
      {milliseconds(149), 30, 100, false},
      {milliseconds(1), 40, 100, true},     // 250 ms after the last event
      {milliseconds(10), 100, 100, true},   // the whole known size always
      {milliseconds(10), 110, std::nullopt, false},
      {milliseconds(300), 120, std::nullopt, true},
  };
  std::size_t expected = 0;
  for (const auto& s : steps) {
    clock.advance(s.advance);
    reporter.report(s.downloaded, s.total);
    if (s.emits) ++expected;
    // Checked after every step, so an event too many is caught at the step that sent it.
    ASSERT_EQ(seen.size(), expected) << s.downloaded;
    if (s.emits) {
      EXPECT_EQ(seen.back(), (proto::event::HelpersProgress{"ffmpeg", s.downloaded, s.total}));
    }
  }
}

TEST_F(Install, ProgressWithoutContentLengthCarriesNoSize) {
  const auto asset = std::string(3 << 20, 'x') + kFakeExtractor;
  host_.publish("yt-dlp", asset);
  const auto url = helper_source("yt-dlp", "")->url;
  // Replaces only the asset's answer. The checksum file stored by publish stays and matches, since
  // the bytes are the same and only the chunked framing drops the length.
  host_.server.script(url, [asset](const HttpServer::Request&) {
    HttpServer::Response r;
    r.body = asset;
    r.chunked = true;
    return r;
  });
  test::TempDir data;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  auto done = run(install_helper(install(data.path(), [&calls](std::uint64_t n, std::optional<std::uint64_t> total) {
                                   calls.emplace_back(n, total);
                                 }),
                                 "yt-dlp"));
  ASSERT_TRUE(done);
  ASSERT_FALSE(calls.empty());
  // The last call has to report the full number of bytes even though no total was known in
  // advance.
  EXPECT_EQ(calls.back().first, asset.size());
  for (const auto& [n, total] : calls) EXPECT_EQ(total, std::nullopt);
}

// ---- updates and status ----

class Updates : public Install {
 protected:
  std::shared_ptr<FakeHost> make_host() {
    return std::make_shared<FakeHost>(trusting_client(host_.server), host_.server.base_url());
  }
};

TEST_F(Updates, WeeklyCheckOnTheEngineClock) {
  const std::int64_t day = 86'400'000;
  struct Case {
    std::string name;
    json::Value last_check;  // relative to now, or a non-integer
    bool relative;
    json::Value ytdlp_path;
    bool auto_update;
    bool runs;
  };
  // A week is 604,800,000 ms. Six days and 23 hours make 601,200,000, so nothing runs, while
  // exactly seven days is enough. A time in the future counts as recent, and a value that is not
  // an integer counts as never checked.
  const std::vector<Case> cases = {
      {"six days 23 hours ago", -(7 * day - 3'600'000), true, "", true, false},
      {"seven days ago", -7 * day, true, "", true, true},
      {"in the future", 2 * day, true, "", true, false},
      {"never", 0, false, "", true, true},
      {"a float", 1.5, false, "", true, true},
      {"the user keeps the extractor", 0, false, "/opt/yt-dlp", true, false},
      {"updates off", 0, false, "", false, false},
  };
  for (const auto& c : cases) {
    auto host = make_host();
    const auto now = host->clock().unix_millis();
    host->set("media.helpers_last_check", c.relative ? json::Value(now + c.last_check.get<std::int64_t>()) : c.last_check);
    host->set("media.ytdlp_path", c.ytdlp_path);
    host->set("media.auto_update_ytdlp", c.auto_update);
    // The three set() calls above were counted as stores, so the counter starts again for the code
    // under test.
    host->stores = 0;
    schedule_extractor_update_check(host);
    EXPECT_EQ(host->spawned.size(), c.runs ? 1u : 0u) << c.name;
    EXPECT_EQ(host->stores, c.runs ? 1 : 0) << c.name;
    if (c.runs) {
      // The recorded task has not run, so the time is stored when the check is scheduled. A check
      // that later fails is therefore not tried again before the next week.
      EXPECT_EQ(host->setting("media.helpers_last_check"), json::Value(now)) << c.name;
    }
    host->spawned.clear();  // each task holds its host
  }
}

TEST_F(Updates, WeeklyTaskInstallsOnlyWhenTheVersionDiffers) {
  // Nothing may come from the machine's own PATH. The fake programs still run, since they name
  // /bin/sh in full and echo is built into the shell.
  test::ScopedEnv path("PATH", "");
  auto host = make_host();
  // Missing: installed, since no version could be read.
  schedule_extractor_update_check(host);
  ASSERT_EQ(host->spawned.size(), 1u);
  run(finished(std::move(host->spawned[0])));
  EXPECT_EQ(host_.asset_hits("yt-dlp"), 1u);
  EXPECT_TRUE(std::any_of(host->events.begin(), host->events.end(), [](const proto::Event& e) {
    return std::holds_alternative<proto::event::HelpersProgress>(e);
  }));
  // Current now: the same tag is not fetched again.
  EXPECT_FALSE(run(update_extractor(host)));
  EXPECT_EQ(host_.asset_hits("yt-dlp"), 1u);
  // An older copy is replaced.
  write_program(helpers_dir(host->data_dir()) / "yt-dlp", "echo 2020.01.01");
  EXPECT_TRUE(run(update_extractor(host)));
  EXPECT_EQ(host_.asset_hits("yt-dlp"), 2u);
  // The user's own copy is never touched.
  host->set("media.ytdlp_path", "/opt/yt-dlp");
  write_program(helpers_dir(host->data_dir()) / "yt-dlp", "echo 2020.01.01");
  EXPECT_FALSE(run(update_extractor(host)));
  // One request for each of the three checks above. The fourth ends before any request, because
  // the user's own path is set.
  EXPECT_EQ(host_.server.hits("/yt-dlp/yt-dlp/releases/latest"), 3u);
}

TEST_F(Updates, EnsureExtractorInstallsAndLooksAtTheWeeklyCheck) {
  auto host = make_host();
  // Marks the check as just done, so the first call installs the missing helper without also
  // scheduling an update.
  host->set("media.helpers_last_check", host->clock().unix_millis());
  auto path = run(ensure_extractor(host));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, helpers_dir(host->data_dir()) / "yt-dlp");
  EXPECT_EQ(cached_helper_version("yt-dlp"), std::string(kTag));
  EXPECT_TRUE(host->spawned.empty());
  // Moves the clock by exactly one interval, which makes the check due. The second call finds the
  // helper in place and still has to look at the clock.
  host->clock().advance(std::chrono::milliseconds(kWeeklyCheckMillis));
  ASSERT_TRUE(run(ensure_extractor(host)));
  EXPECT_EQ(host->spawned.size(), 1u);
  host->spawned.clear();  // the task holds its host
}

TEST_F(Updates, StatusRows) {
  // Keeps an ffmpeg installed on the machine out of the result, so the second row is the same for
  // every case.
  test::ScopedEnv path("PATH", "");
  struct Case {
    std::string name;
    std::optional<std::string> installed_version;  // none: not installed
    bool network;
    json::Value extractor_row;
  };
  // A null update_available means unknown and differs from false. It appears when the release host
  // cannot be reached and when the helper is not installed, even with the network there.
  const std::vector<Case> cases = {
      {"current", std::string(kTag), true,
       {{"name", "yt-dlp"}, {"version", kTag}, {"installed", true}, {"update_available", false}}},
      {"older", "2020.01.01", true,
       {{"name", "yt-dlp"}, {"version", "2020.01.01"}, {"installed", true}, {"update_available", true}}},
      {"no network", "2020.01.01", false,
       {{"name", "yt-dlp"}, {"version", "2020.01.01"}, {"installed", true}, {"update_available", nullptr}}},
      {"missing", std::nullopt, true, {{"name", "yt-dlp"}, {"version", nullptr}, {"installed", false}, {"update_available", nullptr}}},
  };
  for (const auto& c : cases) {
    auto host = c.network ? make_host()
                          : std::make_shared<FakeHost>(trusting_client(host_.server), "https://127.0.0.1:1");
    if (c.installed_version) write_program(helpers_dir(host->data_dir()) / "yt-dlp", "echo " + *c.installed_version);
    auto rows = run(helpers_status(host));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(to_json(rows[0]), c.extractor_row) << c.name;
    EXPECT_EQ(to_json(rows[1]),
              (json::Value{{"name", "ffmpeg"}, {"version", nullptr}, {"installed", false}, {"update_available", nullptr}}))
        << c.name;
  }
}

TEST_F(Updates, UpdateByName) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> error;
    std::size_t extractor_gets;
    std::size_t ffmpeg_gets;
  };
  // Names are handled in order and the first unknown one ends the call, but what was done before
  // it stays: with "ffmpeg", "x", "yt-dlp" ffmpeg is fetched and yt-dlp is not. "deno" is refused
  // here, although helper_source knows it.
  const std::vector<Case> cases = {
      {{}, std::nullopt, 0, 0},
      {default_helper_names(), std::nullopt, 1, 1},
      {{"deno"}, "unknown helper: deno", 0, 0},
      {{"ffmpeg", "x", "yt-dlp"}, "unknown helper: x", 0, 1},
  };
  for (const auto& c : cases) {
    // A release host of its own for each case, so the request counts start from zero.
    ReleaseHost fresh;
    auto host = std::make_shared<FakeHost>(trusting_client(fresh.server), fresh.server.base_url());
    auto done = run(helpers_update(host, c.names));
    EXPECT_EQ(done ? std::nullopt : std::optional(done.error().display()), c.error);
    EXPECT_EQ(fresh.asset_hits("yt-dlp"), c.extractor_gets);
    EXPECT_EQ(fresh.asset_hits("ffmpeg"), c.ffmpeg_gets);
  }
}

}  // namespace
}  // namespace orvane::core
