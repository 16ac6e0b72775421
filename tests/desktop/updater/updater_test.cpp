// The updater against a local HTTPS server (tests/desktop/updater/update_server.py) with a test
// authority, fixtures signed by minisign, and a launcher that records what it was handed.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/json/json.hpp"
#include "desktop/updater/installer.hpp"
#include "desktop/updater/minisign.hpp"
#include "desktop/updater/updater.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvane::desktop::updater {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string read_text(const fs::path& p) {
  // Binary mode keeps each byte as it is, which the signature and installer comparisons need. A
  // file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, std::string_view text) {
  // Missing parent folders are created and an existing file is replaced, so a test can rewrite a
  // feed or a download in place.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

struct ZipEntry {
  std::string name;
  std::string content;
  // For a link, content is the path that it points to.
  bool link = false;
};

// Builds the archive in a temporary folder and hands it back as bytes, so the cases can hold
// archives as plain strings.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir dir("orvane-zip-");
  const fs::path file = dir.path() / "a.zip";
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    // The final 0 leaves ownership of the buffer with the caller. libzip reads it when the archive
    // is closed, so entries must stay alive and unchanged until zip_close.
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (i < 0) throw std::runtime_error(zip_strerror(z));
    const zip_uint32_t mode = e.link ? (S_IFLNK | 0777) : (S_IFREG | 0755);
    // Archives made on Unix keep the file mode in the upper 16 bits of the external attributes.
    // The S_IFLNK bits there are what turn an entry into a symbolic link.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  // The archive is written at this point, so errors in the data show up here and the file can be
  // read only afterwards.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return read_text(file);
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failing case can be repeated.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// What the launcher was handed, with the installer's bytes (its folder goes after the call).
struct Launched {
  // The request keeps the installer's path, which no longer leads anywhere once install_update has
  // returned; a test can still check its file name.
  LaunchRequest request;
  std::string bytes;
  std::map<std::string, std::string> folder;  // a folder installer's files
};

class RecordingFake : public Launcher {
 public:
  std::vector<Launched> launched;
  std::expected<void, std::string> launch(const LaunchRequest& request) override {
    // The files are read during the call, while the unpacked installer still exists. Tests then
    // compare these copies.
    Launched l{request, {}, {}};
    if (request.installer.kind == InstallerKind::Folder) {
      for (const auto& e : fs::directory_iterator(request.installer.path)) {
        l.folder[e.path().filename()] = read_text(e.path());
      }
    } else {
      l.bytes = read_text(request.installer.path);
    }
    launched.push_back(std::move(l));
    return {};
  }
};

// One server, authority and two key pairs per test process.
class World {
 public:
  static World& get() {
    // Built on first use and shared by later tests, so keys and server are set up once. The
    // request log is shared as well, which is why each feed has a path of its own.
    static World world;
    return world;
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path www() const { return dir_.path() / "www"; }
  std::string base() const { return fmt::format("https://127.0.0.1:{}", port_); }
  std::string url(std::string_view path) const { return base() + std::string(path); }
  std::string public_key(char which = 'a') const {
    // The key is the whole .pub file in Base64, comment line included, which is the form that
    // Config takes.
    return base::base64_encode(read_text(dir_.path() / fmt::format("{}.pub", which)));
  }

  // Serves `bytes` at /files/<name>.
  std::string put(const std::string& name, std::string_view bytes) const {
    // Putting the same name again replaces the content behind an unchanged address. The
    // changed-byte cases use this to serve something other than what was signed.
    write_text(www() / "files" / name, bytes);
    return url("/files/" + name);
  }

  // The Base64 signature file of /files/<name> made by `minisign -S`.
  std::string sign(const std::string& name, const std::string& comment, bool legacy = false, char key = 'a') {
    const fs::path file = www() / "files" / name;
    // Each signature gets a new file name, so signing the same download twice does not collide.
    const fs::path sig = dir_.path() / fmt::format("sig-{}", ++signatures_);
    // The file must have been stored with put beforehand. The text after -t becomes the trusted
    // comment, which is where the updater looks for the signed version.
    std::vector<std::string> args{"/usr/bin/minisign", "-S", "-s", (dir_.path() / fmt::format("{}.key", key)).native(),
                                  "-m", file.native(), "-x", sig.native(), "-t", comment, "-q"};
    // -l asks minisign for the legacy form, which signs the file itself and not its hash.
    if (legacy) args.push_back("-l");
    test::run(args);
    return base::base64_encode(read_text(sig));
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    // The log is read anew on each call, so the result covers the requests of earlier tests too.
    std::istringstream in(read_text(dir_.path() / "requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path ca() const { return dir_.path() / "ca.pem"; }

 private:
  World() {
    // Pair "a" is the one the updater is configured with; pair "b" exists to make valid signatures
    // by the wrong key. -W creates the keys without a password, so signing does not stop to ask
    // for one.
    for (char k : {'a', 'b'}) {
      test::run({"/usr/bin/minisign", "-G", "-W", "-p", (dir_.path() / fmt::format("{}.pub", k)).native(), "-s",
                 (dir_.path() / fmt::format("{}.key", k)).native()});
    }
    server_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{ORVANE_UPDATE_SERVER, dir_.path().native()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"});
    if (!server_->wait_for_line("ready ")) throw std::runtime_error("the update server did not start: " + server_->output());
    const std::string out = server_->output();
    // The server prints its port after "ready ", six characters further on. stoi stops at the
    // first character that is not a digit, so later output does no harm.
    port_ = std::stoi(out.substr(out.find("ready ") + 6));
  }

  // Declared before server_, so it is destroyed after it, and the server does not lose its folder
  // while it runs.
  TempDir dir_{"orvane-updater-"};
  std::unique_ptr<test::ChildProcess> server_;
  int port_ = 0;
  int signatures_ = 0;
};

// A feed at a path of its own, and the updater's settings pointing at it.
struct FeedSetup {
  Config config;
  std::string feed_path;  // "/feeds/<n>/stable/latest.json"
  fs::path temp;
};

FeedSetup setup_with_feed(const std::string& feed_json, Platform platform = {.kind = "tar"}) {
  // The counter gives each call its own feed path and temporary folder. A check on the request log
  // or on leftover files therefore concerns one setup alone.
  static int n = 0;
  World& w = World::get();
  const std::string dir = fmt::format("/feeds/{}", ++n);
  // The leading slash has to go: joining a path with an absolute one drops the left side, and the
  // feed would be written to /feeds at the root.
  write_text(w.www() / dir.substr(1) / "stable" / "latest.json", feed_json);
  const fs::path temp = w.root() / fmt::format("tmp-{}", n);
  fs::create_directories(temp);
  // The cases are built around the current version 1.0.8, so 1.0.9 is an update. The arguments
  // include a deep link so that the install tests can see it being left out.
  Config c{
      .feed_template = w.url(dir + "/{channel}/latest.json"),
      .public_key = w.public_key(),
      .current_version = "1.0.8",
      .platform = std::move(platform),
      .http = {.ca_file = w.ca().native(), .user_agent = "orvane-desktop/test", .low_speed_time_s = 20},
      .temp_root = temp,
      .args = {"--background", "orvane://add?url=https%3A%2F%2Fa.test%2Fx.zip"},
  };
  // The path is the one for the stable channel, which lets a caller rewrite the feed later and
  // look for it in the request log.
  return {std::move(c), dir + "/stable/latest.json", temp};
}

std::string feed(std::string_view version, const std::string& url, const std::string& signature,
                 std::string_view extra = "") {
  // The values go through the JSON writer, so quotes in them are escaped. extra is pasted in as it
  // stands and has to begin with a comma.
  return fmt::format(R"({{"version":{},"url":{},"signature":{}{}}})", json::dump(json::Value(version)),
                     json::dump(json::Value(url)), json::dump(json::Value(signature)), extra);
}

std::string check_text(const Config& c, std::string_view channel = "stable") {
  // Folds the possible results into one string: "null" for no update, a JSON object for an offer,
  // or "error: " and the message. A table row then needs only one expected value.
  auto got = check_update(c, channel);
  return got ? update_info_json(*got) : "error: " + got.error();
}

// ---- pure parts ----

TEST(UpdaterVersion, OrdersAsTheFeedNeedsIncludingBuildMetadata) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  // Numeric parts compare as numbers, so beta.2 comes before beta.10, and a number comes before a
  // word. Build metadata counts here, although semantic versioning leaves it out of precedence:
  // 1.0.8+2 is newer than 1.0.8 and older than 1.0.8+10.
  const Case cases[] = {
      {"1.0.9", "1.0.8", 1},          {"1.0.8", "1.0.8", 0},         {"1.0.10", "1.0.9", 1},
      {"2.0.0", "1.99.99", 1},        {"1.0.9-beta.1", "1.0.8", 1},  {"1.0.8-beta.1", "1.0.8", -1},
      {"1.0.8-beta.2", "1.0.8-beta.10", -1}, {"1.0.8-1", "1.0.8-alpha", -1}, {"1.0.8-alpha", "1.0.8-alpha.1", -1},
      {"1.0.8+2", "1.0.8", 1},        {"1.0.8+2", "1.0.8+10", -1},   {"1.0.8+a", "1.0.8+9", 1},
      {"v1.0.9", "1.0.9", 0},         {"vv1.0.9", "1.0.9", 0},
  };
  for (const auto& c : cases) {
    auto a = Version::parse(c.a), b = Version::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto o = *a <=> *b;
    // The comparison result can only be tested against zero, so it is turned into -1, 0 or 1 to
    // match the table.
    EXPECT_EQ(o < 0 ? -1 : o > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
}

TEST(UpdaterVersion, ParsesStrictlyAndWritesTheCanonicalText) {
  // A leading "v" is accepted but not written back, while pre-release and build parts are kept as
  // given.
  const std::pair<const char*, const char*> good[] = {
      {"v1.2.0", "1.2.0"}, {"1.0.9-beta.1+exp.sha", "1.0.9-beta.1+exp.sha"}, {"0.0.0", "0.0.0"}};
  for (auto [in, out] : good) {
    auto v = Version::parse(in);
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(v->text(), out);
  }
  // Each text breaks one rule, among them a missing or extra number, a leading zero, an empty part
  // after a hyphen, plus or dot, a capital "V", and spaces at either end.
  for (const char* bad : {"", "1.0", "1.0.8.1", "01.0.8", "1.0.8-", "1.0.8-01", "1.0.8+", "1.0.8-a..b", "V1.0.8",
                          "1.0.x", " 1.0.8", "1.0.8 "}) {
    EXPECT_FALSE(Version::parse(bad)) << bad;
  }
}

TEST(UpdaterFeed, PublicationDatesAreRfc3339) {
  // The accepted forms include lower-case letters, a space in place of the "T", fractions of a
  // second, and second 60, which RFC 3339 allows for leap seconds.
  for (const char* good : {"2026-01-02T03:04:05Z", "2026-01-02t03:04:05.123z", "2026-01-02T03:04:05+01:00",
                           "2024-02-29T23:59:60-12:30", "2026-01-02 03:04:05Z"}) {
    EXPECT_TRUE(valid_rfc3339(good)) << good;
  }
  // The shape alone is not enough: 30 February and hour 24 are refused. A time without an offset,
  // or an offset without its colon, fails as well.
  for (const char* bad : {"2026-01-02", "2026-02-30T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:05",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0100", "yesterday", "2026-01-02T03:04:05Zx"}) {
    EXPECT_FALSE(valid_rfc3339(bad)) << bad;
  }
}

TEST(UpdaterFeed, PlaceholdersAreRewrittenEncodedFormsFirst) {
  // Both spellings of the braces are replaced in one address. The plus in 1.0.8+2 becomes %2B,
  // since a bare plus in a query is commonly read as a space. A platform without a kind gives
  // "unknown".
  EXPECT_EQ(rewrite_placeholders("https://u.test/%7B%7Btarget%7D%7D/{{arch}}/{{bundle_type}}?v={{current_version}}",
                                 "1.0.8+2", {.kind = std::nullopt}),
            "https://u.test/linux/x86_64/unknown?v=1.0.8%2B2");
  EXPECT_EQ(rewrite_placeholders("https://u.test/{{bundle_type}}", "1.0.8", {.kind = "tar"}), "https://u.test/tar");
}

TEST(UpdaterHandOver, InstallerParametersForEachModeAndTheMsiLine) {
  const std::vector<std::string> args{"--background", "a b"};
  // The mode changes the switches in front: none given means /P, "quiet" means /S, and "basicUi"
  // has neither a mode switch nor /R. /ARGS stays even when no arguments follow, and "a b" remains
  // one parameter.
  EXPECT_EQ(nsis_parameters(args), (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--background", "a b"}));
  EXPECT_EQ(nsis_parameters(args, "quiet"), (std::vector<std::string>{"/S", "/UPDATE", "/R", "/ARGS", "--background", "a b"}));
  EXPECT_EQ(nsis_parameters({}, "basicUi"), (std::vector<std::string>{"/UPDATE", "/ARGS"}));
  auto line = msi_command("C:\\t\\u.msi", args, "C:\\Windows");
  // The program path is built from the Windows folder when one is given; the calls below pass none
  // and get the bare name. Unlike the other installer, this one gets all arguments joined into a
  // single LAUNCHAPPARGS value.
  EXPECT_EQ(line.program, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(line.parameters, (std::vector<std::string>{"/i", "C:\\t\\u.msi", "/passive", "/promptrestart",
                                                       "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"--background a b\""}));
  EXPECT_EQ(msi_command("u.msi", {}, std::nullopt, "quiet").program, "msiexec.exe");
  EXPECT_EQ(msi_command("u.msi", {}, std::nullopt, "quiet").parameters[2], "/quiet");
  EXPECT_EQ(msi_command("u.msi", {}, std::nullopt, "basicUi").parameters[2], "/qb+");
  // A deep link is any page's to make: it never reaches the installer.
  const std::vector<std::string> given{"--background", "orvane://add?url=x", "ORVANE:add", "--automation", "--autostart"};
  // The scheme is recognised whatever its case, as "ORVANE:add" is dropped too. So is
  // "--automation", while "--autostart" stays: the options are compared whole, not by a shared
  // beginning.
  EXPECT_EQ(kept_arguments(given), (std::vector<std::string>{"--background", "--autostart"}));
}

TEST(UpdaterHandOver, LaunchCodesAndTheirTexts) {
  // The codes are those of a ShellExecuteW launch. Several can share a text, as 27 and 31 do, and
  // one without a text of its own, such as 42, is named by its number.
  const std::pair<int, std::string> texts[] = {
      {0, "the system is out of memory or resources"},
      {2, "No such file or directory (os error 2)"},
      {5, "Permission denied (os error 13)"},
      {26, "a sharing violation occurred"},
      {27, "no application is associated with the installer"},
      {31, "no application is associated with the installer"},
      {29, "the DDE transaction failed"},
      {32, "the specified DLL was not found"},
      {42, "ShellExecuteW failed with code 42"},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(launch_error_text(code), text) << code;
  EXPECT_EQ(launch_code_of_errno(ENOENT), 2);
  EXPECT_EQ(launch_code_of_errno(EACCES), 5);
  // A read-only file system gives the same code as a refused permission, so both show the user the
  // same text. The read-only install test at the end relies on this.
  EXPECT_EQ(launch_code_of_errno(EROFS), 5);
  EXPECT_EQ(launch_code_of_errno(ENOMEM), 0);
}

TEST(UpdaterSniff, KnowsZipExeAndMsiByTheirFirstBytes) {
  auto bytes = [](std::initializer_list<int> b) {
    std::vector<std::uint8_t> v;
    for (int x : b) v.push_back(static_cast<std::uint8_t>(x));
    return v;
  };
  // Two bytes are enough for "MZ", but the MSI mark has to be there in full: its first four bytes
  // alone are unknown. "PK" by itself does not make a zip either, as the row with 1 and 2 shows.
  const std::pair<std::vector<std::uint8_t>, Sniffed> cases[] = {
      {bytes({'P', 'K', 3, 4}), Sniffed::Zip},
      {bytes({'P', 'K', 5, 6}), Sniffed::Zip},
      {bytes({'P', 'K', 7, 8}), Sniffed::Zip},
      {bytes({'P', 'K', '0', '0', 'P', 'K', 3, 4}), Sniffed::Zip},
      {bytes({'P', 'K', 1, 2}), Sniffed::Unknown},
      {bytes({'M', 'Z'}), Sniffed::Nsis},
      {bytes({'M'}), Sniffed::Unknown},
      {bytes({}), Sniffed::Unknown},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), Sniffed::Msi},
      {bytes({0xD0, 0xCF, 0x11, 0xE0}), Sniffed::Unknown},
  };
  for (const auto& [head, kind] : cases) EXPECT_EQ(sniff(head), kind) << head.size();
}

TEST(UpdaterMinisign, MalformedKeysAndSignaturesGiveTheirTexts) {
  EXPECT_EQ(read_public_key("not base64!").error(), "Invalid symbol or padding in the Base64 text");
  const std::string not_utf8 = base::base64_encode("\xff\xfe");
  // The message is searched and not compared whole; it must hold the advice about Base64 and also
  // repeat the text that was refused.
  EXPECT_TRUE(read_signature(not_utf8).error().find("check that it is valid base64") != std::string::npos);
  EXPECT_TRUE(read_signature(not_utf8).error().find(not_utf8) != std::string::npos);
  EXPECT_EQ(read_signature(base::base64_encode("untrusted comment: x\nAAAA\n")).error(), kInvalidEncoding);
  // Two bytes of algorithm and 72 more make 74, the length of a minisign signature. The length
  // check passes, so the unknown algorithm is what gets reported, unlike the short "AAAA" line
  // above.
  const std::string sig_line = base::base64_encode(std::string("Xy") + std::string(72, '\0'));
  EXPECT_EQ(read_signature(base::base64_encode("untrusted comment: x\n" + sig_line + "\ntrusted comment: t\nAAAA\n")).error(),
            kUnexpectedAlgorithm);
  // The same idea for a key: 2 + 40 = 42 bytes is the right length, which leaves the algorithm as
  // the only thing to refuse.
  const std::string key_line = base::base64_encode(std::string("Xy") + std::string(40, '\0'));
  EXPECT_EQ(read_public_key(base::base64_encode("untrusted comment: k\n" + key_line + "\n")).error(), kUnsupportedAlgorithm);
  // The version is taken from one field of the tab-separated trusted comment. Without such a field
  // there is no value, and the install path treats that as a refusal.
  EXPECT_EQ(signed_version("timestamp:1\tversion:1.0.9\tfile:x"), "1.0.9");
  EXPECT_EQ(signed_version("timestamp:1 file:x"), std::nullopt);
}

// ---- the check against the server ----

TEST(UpdaterCheck, ChannelsAreCheckedBeforeAnyRequest) {
  auto s = setup_with_feed(feed("1.0.9", "https://x.test/a", "s"));
  // Channel names are compared exactly, so the capital letter is enough to refuse, and the message
  // repeats the name as it was given.
  EXPECT_EQ(check_text(s.config, "Stable"), "error: unknown update channel Stable");
  EXPECT_EQ(check_text(s.config, ""), "error: unknown update channel ");
  RecordingFake launcher;
  EXPECT_EQ(install_update(s.config, "Stable", launcher).error(), "unknown update channel Stable");
  s.config.dev_build = true;
  // An unknown channel gets the message about development builds, so that check comes before the
  // one on the channel.
  EXPECT_EQ(check_text(s.config, "nightly"), "error: development builds do not update");
  EXPECT_EQ(check_text(s.config, "stable"), "error: development builds do not update");
  // The log holds the requests of the whole process, but this feed's path is unique to this test,
  // so finding it would mean that one of the calls above had fetched it.
  for (const auto& r : World::get().requests()) EXPECT_NE(r, s.feed_path);
  EXPECT_TRUE(launcher.launched.empty());
}

TEST(UpdaterCheck, FeedsAndWhatTheyOffer) {
  // Nothing needs to listen at this address, and the signature "s" can be nonsense: a check reads
  // the feed and leaves the download alone.
  const std::string url = "https://127.0.0.1:1/u.zip";
  struct Case {
    const char* what;
    std::string feed;
    Platform platform;
    std::string answer;
  };
  const std::string general = R"("platforms":{"linux-x86_64":{"url":"https://a.test/u","signature":"s"}})";
  // The rows cover three things: which versions count as newer than 1.0.8, which platform entry is
  // chosen, and how a faulty feed is reported. A copy looks for its own kind first, such as
  // linux-x86_64-tar, and then for the general linux-x86_64; an entry for another kind is not
  // used.
  const Case cases[] = {
      {"the same version", feed("1.0.8", url, "s"), {.kind = "tar"}, "null"},
      {"a leading v", feed("v1.0.9", url, "s"), {.kind = "tar"}, R"({"notes":null,"version":"1.0.9"})"},
      {"a newer pre-release", feed("1.0.9-beta.1", url, "s"), {.kind = "tar"}, R"({"notes":null,"version":"1.0.9-beta.1"})"},
      {"an older pre-release", feed("1.0.8-beta.1", url, "s"), {.kind = "tar"}, "null"},
      {"build metadata", feed("1.0.8+2", url, "s"), {.kind = "tar"}, R"({"notes":null,"version":"1.0.8+2"})"},
      {"notes", feed("1.0.9", url, "s", R"(,"notes":"Faster")"), {.kind = "tar"}, R"({"notes":"Faster","version":"1.0.9"})"},
      {"null notes", feed("1.0.9", url, "s", R"(,"notes":null)"), {.kind = "tar"}, R"({"notes":null,"version":"1.0.9"})"},
      {"a good date", feed("1.0.9", url, "s", R"(,"pub_date":"2026-01-02T03:04:05Z")"), {.kind = "tar"},
       R"({"notes":null,"version":"1.0.9"})"},
      {"a bad date", feed("1.0.9", url, "s", R"(,"pub_date":"2 Jan 2026")"), {.kind = "tar"},
       R"(error: invalid value: string "2 Jan 2026", expected an RFC 3339 date and time)"},
      {"the general key, tar", R"({"version":"1.0.9",)" + general + "}", {.kind = "tar"}, R"({"notes":null,"version":"1.0.9"})"},
      {"the general key, deb", R"({"version":"1.0.9",)" + general + "}", {.kind = "deb"}, R"({"notes":null,"version":"1.0.9"})"},
      {"the general key, plain build", R"({"version":"1.0.9",)" + general + "}", {.kind = std::nullopt},
       R"({"notes":null,"version":"1.0.9"})"},
      {"msi only for an nsis copy",
       R"({"version":"1.0.9","platforms":{"windows-x86_64-msi":{"url":"https://a.test/u","signature":"s"}}})",
       {.target = "windows", .kind = "nsis"},
       "error: None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
       "response `platforms` object"},
      {"deb only for a tar copy",
       R"({"version":"1.0.9","platforms":{"linux-x86_64-deb":{"url":"https://a.test/u","signature":"s"}}})",
       {.kind = "tar"},
       "error: None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found in the "
       "response `platforms` object"},
      {"a Windows feed for this copy", R"({"version":"1.0.9","platforms":{"windows-x86_64":{"url":"https://a.test/u","signature":"s"}}})",
       {.kind = std::nullopt},
       "error: None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
      {"no url", R"({"version":"1.0.9","signature":"s"})", {.kind = "tar"},
       "error: the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"1.0.9","url":"https://a.test/u"})", {.kind = "tar"},
       "error: the `signature` field was not set on the updater response"},
      {"no version", R"({"url":"https://a.test/u","signature":"s"})", {.kind = "tar"}, "error: missing field `version`"},
      {"a version that is none", feed("1.0", url, "s"), {.kind = "tar"},
       R"(error: invalid value: string "1.0", expected a semantic version)"},
      {"a platform entry without its signature", R"({"version":"1.0.9","platforms":{"linux-x86_64":{"url":"https://a.test/u"}}})",
       {.kind = "tar"}, "error: missing field `signature`"},
      {"a relative url", feed("1.0.9", "/u.zip", "s"), {.kind = "tar"},
       R"(error: invalid value: string "/u.zip", expected an absolute URL)"},
  };
  for (const auto& c : cases) {
    auto s = setup_with_feed(c.feed, c.platform);
    EXPECT_EQ(check_text(s.config), c.answer) << c.what;
  }
}

TEST(UpdaterCheck, StatusesOfTheFeedAndAnUntrustedServer) {
  World& w = World::get();
  auto s = setup_with_feed("{}");
  // Status 204 means that there is nothing to offer. The check answers "null" without an error,
  // while an install has to say why it did nothing.
  s.config.feed_template = w.url("/status/204/{channel}");
  EXPECT_EQ(check_text(s.config), "null");
  RecordingFake launcher;
  EXPECT_EQ(install_update(s.config, "stable", launcher).error(), "ORVANE is up to date");
  s.config.feed_template = w.url("/status/404/{channel}");
  EXPECT_EQ(check_text(s.config), "error: Could not fetch a valid release JSON from the remote");
  // A redirect ends the same way as a missing feed, so the updater does not go on to another
  // address.
  s.config.feed_template = w.url("/status/302/{channel}");
  EXPECT_EQ(check_text(s.config), "error: Could not fetch a valid release JSON from the remote");
  // The channel is filled into the file name here, so the template leads to stable.json, which the
  // next line stores.
  s.config.feed_template = w.url("/files/{channel}.json");
  w.put("stable.json", "{not json");
  // Only the beginning is compared, because the rest comes from the JSON parser.
  EXPECT_TRUE(check_text(s.config).starts_with("error: error decoding response body: ")) << check_text(s.config);
  // Without the test authority the server's certificate is refused.
  s.config.http.ca_file.reset();
  std::string untrusted = check_text(s.config);
  EXPECT_TRUE(untrusted.find("certificate") != std::string::npos) << untrusted;
  // The message is about the protocol and not about a failed connection to port 1, so the address
  // is judged before it is contacted.
  s.config.feed_template = "http://127.0.0.1:1/{channel}";
  EXPECT_EQ(check_text(s.config), "error: The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_TRUE(launcher.launched.empty());
}

// ---- downloads, signatures and installers ----

struct InstallCase {
  const char* what;
  // Receives the setup as well, so a case can change the configuration, for example the download
  // cap, before the install starts.
  std::function<std::string(World&, FeedSetup&)> prepare;  // gives the feed
  std::string failure;                                 // empty: the launcher gets the installer
};

TEST(UpdaterInstall, SignaturesVersionsAndDownloads) {
  World& w = World::get();
  // "MZ" makes the sniffer take it for an exe installer. The length of 4002 bytes leaves room for
  // the changed bytes at 1000 and 3999.
  const std::string exe = "MZ" + random_bytes(4000, 1);
  const InstallCase cases[] = {
      {"a prehashed signature", [&](World& w, FeedSetup&) {
         auto u = w.put("p.exe", exe);
         return feed("1.0.9", u, w.sign("p.exe", "timestamp:1\tversion:1.0.9"));
       }, ""},
      {"a legacy signature", [&](World& w, FeedSetup&) {
         auto u = w.put("l.exe", exe);
         return feed("1.0.9", u, w.sign("l.exe", "version:1.0.9", true));
       }, ""},
      {"a v in the signed version", [&](World& w, FeedSetup&) {
         auto u = w.put("v.exe", exe);
         return feed("1.0.9", u, w.sign("v.exe", "version:v1.0.9"));
       }, ""},
      {"one changed byte", [&](World& w, FeedSetup&) {
         w.put("c.exe", exe);
         // Signed while the original bytes are in place. The file is then replaced under the same
         // name, so the signature is genuine but belongs to other content.
         auto sig = w.sign("c.exe", "version:1.0.9");
         std::string changed = exe;
         changed[1000] ^= 1;
         return feed("1.0.9", w.put("c.exe", changed), sig);
       }, "The signature verification failed"},
      {"one changed byte, legacy", [&](World& w, FeedSetup&) {
         w.put("cl.exe", exe);
         auto sig = w.sign("cl.exe", "version:1.0.9", true);
         std::string changed = exe;
         changed[3999] ^= 0x80;
         return feed("1.0.9", w.put("cl.exe", changed), sig);
       }, "The signature verification failed"},
      {"another key", [&](World& w, FeedSetup&) {
         auto u = w.put("k.exe", exe);
         // Key "b" made this signature while the configuration holds key "a". The key's identity
         // is compared first, which gives a clearer message than a failed verification.
         return feed("1.0.9", u, w.sign("k.exe", "version:1.0.9", false, 'b'));
       }, "The signature was created with a different key than the one provided"},
      {"a signature for an older release", [&](World& w, FeedSetup&) {
         auto u = w.put("o.exe", exe);
         // The signature itself is valid here. What stops the install is that the signed version,
         // 1.0.7, differs from the announced 1.0.9, so a feed cannot pass off an older release as
         // a new one.
         return feed("1.0.9", u, w.sign("o.exe", "version:1.0.7"));
       }, "The update was signed for version 1.0.7 but the update endpoint announced version 1.0.9. The endpoint "
          "response may have been tampered with to force installing a different release."},
      {"a signature without a version", [&](World& w, FeedSetup&) {
         auto u = w.put("n.exe", exe);
         return feed("1.0.9", u, w.sign("n.exe", "timestamp:1\tfile:n.exe"));
       }, "The update's signature names no version (no \"version:\" field in its trusted comment), so it could be an "
          "older release offered again; it is refused."},
      {"a trusted comment changed after signing", [&](World& w, FeedSetup&) {
         auto u = w.put("t.exe", exe);
         auto file = *base::base64_decode(w.sign("t.exe", "version:1.0.7"));
         // Both texts have 13 characters, so the layout of the file stays the same. minisign also
         // signs the trusted comment, which is why the edited version makes verification fail.
         file.replace(file.find("version:1.0.7"), 13, "version:1.0.9");
         return feed("1.0.9", u, base::base64_encode(file));
       }, "The signature verification failed"},
      {"a download 404", [&](World& w, FeedSetup&) {
         w.put("d.exe", exe);
         // The signature is in order, so the download status is the only reason left for the
         // failure.
         return feed("1.0.9", w.url("/status/404/d.exe"), w.sign("d.exe", "version:1.0.9"));
       }, "`Download request failed with status: 404 Not Found`"},
      {"an unknown download status", [&](World& w, FeedSetup&) {
         w.put("e.exe", exe);
         return feed("1.0.9", w.url("/status/599/e.exe"), w.sign("e.exe", "version:1.0.9"));
       }, "`Download request failed with status: 599 <unknown status code>`"},
      {"an http download address", [&](World& w, FeedSetup&) {
         auto u = w.put("h.exe", exe);
         // Dropping the first five characters takes "https" off, and "http" goes in front of the
         // remaining "://". Host, port and file stay the same, so only the protocol can be at
         // fault.
         return feed("1.0.9", "http" + u.substr(5), w.sign("h.exe", "version:1.0.9"));
       }, "the update's download address http://127.0.0.1:" + w.base().substr(w.base().rfind(':') + 1) +
          "/files/h.exe does not use https; it is not fetched"},
      {"a body over the cap", [&](World& w, FeedSetup& s) {
         w.put("b.exe", exe);
         s.config.max_download_bytes = 100000;
         // The body is one byte over the cap of 100000, which tests the limit at its edge.
         return feed("1.0.9", w.url("/big/100001"), w.sign("b.exe", "version:1.0.9"));
       }, too_large_text(100000)},
      {"a declared length over the cap", [&](World& w, FeedSetup& s) {
         w.put("dl.exe", exe);
         s.config.max_download_bytes = 100000;
         // This address is about the length that the server announces, 200000, where the case
         // above is about the bytes that arrive. Both give the same message.
         return feed("1.0.9", w.url("/declared/200000"), w.sign("dl.exe", "version:1.0.9"));
       }, too_large_text(100000)},
      {"four random bytes", [&](World& w, FeedSetup&) {
         auto u = w.put("r.bin", "\x13\x37\xc0\xde");
         // The signature and version are fine, so this gets as far as sniffing, where the content
         // matches no known installer.
         return feed("1.0.9", u, w.sign("r.bin", "version:1.0.9"));
       }, "invalid updater binary format"},
      {"the platform entry over the top-level fields", [&](World& w, FeedSetup&) {
         auto u = w.put("pl.exe", exe);
         auto sig = w.sign("pl.exe", "version:1.0.9");
         // The top-level address would give a 404 and its signature is "x", so the install can
         // succeed only with the values from the platform entry.
         return fmt::format(R"({{"version":"1.0.9","url":"{}","signature":"x","platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                            w.url("/status/404/top"), u, sig);
       }, ""},
  };
  for (const auto& c : cases) {
    // The feed starts as an empty object because prepare needs the finished setup; the real
    // content replaces it on the next line, before the install reads it.
    auto s = setup_with_feed("{}");
    write_text(w.www() / s.feed_path.substr(1), c.prepare(w, s));
    RecordingFake launcher;
    auto done = install_update(s.config, "stable", launcher);
    if (c.failure.empty()) {
      // An assertion and not an expectation, since the lines below read launched[0] and need it to
      // exist.
      ASSERT_TRUE(done) << c.what << ": " << done.error();
      ASSERT_EQ(launcher.launched.size(), 1u) << c.what;
      const auto& l = launcher.launched[0];
      EXPECT_EQ(l.request.installer.kind, InstallerKind::Nsis) << c.what;
      // A direct download is named after its sniffed kind, not after the address: p.exe and v.exe
      // both arrive as installer.exe.
      EXPECT_EQ(l.request.installer.path.filename(), "installer.exe") << c.what;
      EXPECT_EQ(l.bytes, exe) << c.what;
      // The deep link the program was started with stays behind.
      EXPECT_EQ(nsis_parameters(l.request.args), (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--background"}));
    } else {
      // A success where a failure was expected turns into "(installed)", so the report shows it
      // next to the expected message.
      EXPECT_EQ(done ? std::string("(installed)") : done.error(), c.failure) << c.what;
      EXPECT_TRUE(launcher.launched.empty()) << c.what;
    }
    // Each download's private folder goes with the call.
    EXPECT_TRUE(fs::is_empty(s.temp)) << c.what;
  }
  const auto requests = w.requests();
  // The refusal message alone would not prove that no request went out, so the server's log is
  // checked for the plain address too.
  EXPECT_EQ(std::ranges::count(requests, "/files/h.exe"), 0) << "the http address was fetched";
}

TEST(UpdaterInstall, AServerThatStallsIsLeft) {
  World& w = World::get();
  auto s = setup_with_feed("{}");
  w.put("s.exe", "MZ");
  write_text(w.www() / s.feed_path.substr(1), feed("1.0.9", w.url("/stall"), w.sign("s.exe", "version:1.0.9")));
  // Lowers the limit from 20 seconds to 1, so that the test does not have to sit through the
  // normal patience with a slow server.
  s.config.http.low_speed_time_s = 1;
  RecordingFake launcher;
  auto done = install_update(s.config, "stable", launcher);
  ASSERT_FALSE(done);
  // Only the start of the message is fixed; the rest can contain figures that differ from run to
  // run.
  EXPECT_TRUE(done.error().starts_with("Operation too slow")) << done.error();
  EXPECT_TRUE(launcher.launched.empty());
}

TEST(UpdaterInstall, ArchivesAndDirectInstallers) {
  World& w = World::get();
  // Begins with the eight bytes that the sniffer takes for an MSI; random bytes fill the rest.
  const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + random_bytes(100, 2);
  const std::string exe = "MZ" + random_bytes(100, 3);
  struct Case {
    const char* what;
    std::string bytes;
    std::string failure;
    InstallerKind kind = InstallerKind::Nsis;
    std::string name;  // the installer's file name
  };
  // The installer has to lie at the top of the archive: with both dir/x.exe and u.msi present, the
  // msi is taken. The name SETUP.EXE in capitals is not accepted. A folder install needs all four
  // programs, so three of them count as no installer at all.
  const Case cases[] = {
      {"a zip with setup.exe", make_zip({{"readme.txt", "r"}, {"setup.exe", exe}}), "", InstallerKind::Nsis, "setup.exe"},
      {"a zip with an msi", make_zip({{"dir/", ""}, {"dir/x.exe", exe}, {"u.msi", msi}}), "", InstallerKind::Msi, "u.msi"},
      {"a zip with only SETUP.EXE", make_zip({{"SETUP.EXE", exe}}), std::string(kNotInArchive)},
      {"a zip with ../../x.exe", make_zip({{"../../x.exe", exe}}),
       "the update archive holds an entry outside its folder: ../../x.exe"},
      {"a zip with a/../../x.exe", make_zip({{"ok.txt", "o"}, {"a/../../x.exe", exe}}),
       "the update archive holds an entry outside its folder: a/../../x.exe"},
      {"a zip with /abs.exe", make_zip({{"/abs.exe", exe}}), "the update archive holds an entry outside its folder: /abs.exe"},
      {"a zip with a symbolic link", make_zip({{"setup.exe", "/etc/passwd", true}}),
       "the update archive holds a symbolic link: setup.exe"},
      {"a direct msi", msi, "", InstallerKind::Msi, "installer.msi"},
      {"the four programs", make_zip({{"orvane", "1"}, {"orvane-desktop", "2"}, {"orvane-nmh", "3"}, {"orvaned", "4"}}), "",
       InstallerKind::Folder, ""},
      {"three of the programs", make_zip({{"orvane", "1"}, {"orvane-desktop", "2"}, {"orvaned", "4"}}), std::string(kNotInArchive)},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto s = setup_with_feed("{}");
    // A nested temporary folder: an entry that climbed out would land in one of its parents.
    s.config.temp_root = s.temp / "a" / "b";
    fs::create_directories(s.config.temp_root);
    const std::string name = fmt::format("z{}.bin", ++n);
    auto u = w.put(name, c.bytes);
    // The archive as a whole is what gets signed. The bad entries therefore sit inside a download
    // with a valid signature, and it is the unpacking that has to refuse them.
    write_text(w.www() / s.feed_path.substr(1), feed("1.0.9", u, w.sign(name, "version:1.0.9")));
    RecordingFake launcher;
    auto done = install_update(s.config, "stable", launcher);
    if (c.failure.empty()) {
      ASSERT_TRUE(done) << c.what << ": " << done.error();
      ASSERT_EQ(launcher.launched.size(), 1u);
      const auto& l = launcher.launched[0];
      EXPECT_EQ(l.request.installer.kind, c.kind) << c.what;
      if (c.kind == InstallerKind::Folder) {
        // Compares names and contents together, so a missing, extra or mixed-up program fails the
        // case.
        EXPECT_EQ(l.folder, (std::map<std::string, std::string>{{"orvane", "1"}, {"orvane-desktop", "2"}, {"orvane-nmh", "3"}, {"orvaned", "4"}}));
      } else {
        EXPECT_EQ(l.request.installer.path.filename(), c.name) << c.what;
        EXPECT_EQ(l.bytes, c.kind == InstallerKind::Msi ? msi : exe) << c.what;
        if (c.kind == InstallerKind::Msi) {
          // The line msiexec would get: the package, passive, and the kept arguments only.
          const auto line = msi_command(l.request.installer.path.native(), l.request.args, std::nullopt);
          EXPECT_EQ(line.program, "msiexec.exe");
          EXPECT_EQ(line.parameters, (std::vector<std::string>{"/i", l.request.installer.path.native(), "/passive", "/promptrestart",
                                                               "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"--background\""}));
        }
      }
    } else {
      EXPECT_EQ(done ? std::string("(installed)") : done.error(), c.failure) << c.what;
      EXPECT_TRUE(launcher.launched.empty());
    }
    // Holds after failures too: an archive refused halfway, such as the one whose first entry
    // ok.txt is harmless, leaves nothing behind.
    EXPECT_TRUE(fs::is_empty(s.config.temp_root)) << c.what;
    // These are the places where the climbing entries and the absolute one would have ended up had
    // they been written.
    EXPECT_FALSE(fs::exists(s.temp / "x.exe") || fs::exists(s.temp / "a" / "x.exe") || fs::exists("/abs.exe")) << c.what;
  }
}

// ---- the Linux launcher ----

class LinuxLauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    install = dir.path() / "orvane-1.0.8" / "bin";
    fs::create_directories(install);
    // Set explicitly so that the later comparison with 0755 does not depend on the umask of
    // whoever runs the tests.
    fs::permissions(install, fs::perms(0755));
    for (auto p : kPrograms) write_text(install / p, fmt::format("old {}", p));
    fs::create_directories(update);
    started = dir.path() / "started";
    for (auto p : kPrograms) {
      // The new desktop is a script that writes its arguments to a ".part" file and then renames
      // it. The file "started" thus appears complete, and a test that sees it can read it at once.
      // The other programs are plain text that tells old from new.
      write_text(update / p, p == std::string_view("orvane-desktop")
                                 ? fmt::format("#!/bin/sh\necho \"$@\" > '{0}.part' && mv '{0}.part' '{0}'\n", started.native())
                                 : fmt::format("new {}", p));
    }
  }

  LaunchRequest folder_request(std::optional<std::string> kind = "tar") {
    // The installer path is the update folder itself, as it would be after unpacking an archive
    // with the four programs.
    return {.installer = {InstallerKind::Folder, update}, .args = {"--background"}, .package_kind = std::move(kind)};
  }

  std::map<std::string, std::string> files(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename()] = read_text(e.path());
    return out;
  }

  std::vector<std::string> beside_install() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install.parent_path())) out.push_back(e.path().filename());
    // A directory is listed in no fixed order, so the names are sorted before they are compared
    // with a list.
    std::ranges::sort(out);
    return out;
  }

  TempDir dir{"orvane-launcher-"};
  // update is initialised from dir, so dir has to be declared first. install and started get their
  // values in SetUp.
  fs::path install, update = dir.path() / "unpacked", started;
};

TEST_F(LinuxLauncherTest, ATarCopyIsSwappedInWholeAndTheNewDesktopStarts) {
  // Taken before the launch, because the same files are expected in the previous folder
  // afterwards.
  const auto old_files = files(install);
  bool released = false;
  LinuxLauncher launcher(install, [&] {
    released = true;
    // Given up only once the new programs are in place.
    EXPECT_EQ(read_text(install / "orvaned"), "new orvaned");
  });
  auto done = launcher.launch(folder_request());
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(released);
  // The new desktop runs as a process of its own and may not have got to its script when launch
  // returns, so the test polls for its file.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }, "the new desktop to start"));
  EXPECT_EQ(read_text(started), "--background\n");
  EXPECT_EQ(files(install), files(update));
  // The old programs are kept whole beside the new ones, not deleted.
  EXPECT_EQ(files(previous_folder(install)), old_files);
  // The files in the update folder were written as ordinary text files without an execute bit, so
  // the launcher must have set this mode itself.
  for (auto p : kPrograms) EXPECT_EQ(fs::status(install / p).permissions(), fs::perms(0755)) << p;
  EXPECT_EQ(fs::status(install).permissions(), fs::perms(0755));
  // The list is complete: any working folder used for the swap must be gone by now.
  EXPECT_EQ(beside_install(), (std::vector<std::string>{"bin", "bin.previous"}));
}

TEST_F(LinuxLauncherTest, OtherCopiesAndInstallersChangeNothing) {
  const auto old_files = files(install);
  // The first two rows vary how the copy was packaged while the installer is acceptable; the last
  // two keep a tar copy and vary the installer's kind. Each of them has to be refused before a
  // file is touched.
  const std::pair<LaunchRequest, std::string> cases[] = {
      {folder_request("deb"), std::string(kPackageManaged)},
      {folder_request(std::nullopt), std::string(kNotPackaged)},
      {{.installer = {InstallerKind::Nsis, update / "orvaned"}, .package_kind = "tar"}, "no application is associated with the installer"},
      {{.installer = {InstallerKind::Msi, update / "orvaned"}, .package_kind = "tar"}, "no application is associated with the installer"},
  };
  for (const auto& [request, text] : cases) {
    // The callback reports a failure when it runs, so the test also shows that a refused launch
    // does not release anything.
    LinuxLauncher launcher(install, [] { ADD_FAILURE() << "released"; });
    auto done = launcher.launch(request);
    EXPECT_EQ(done ? std::string("(started)") : done.error(), text);
  }
  EXPECT_EQ(files(install), old_files);
  EXPECT_EQ(beside_install(), (std::vector<std::string>{"bin"}));
  EXPECT_FALSE(fs::exists(started));
}

TEST_F(LinuxLauncherTest, AnInstallFolderTheUserCannotWriteChangesNothing) {
  const auto old_files = files(install);
  const fs::path prefix = install.parent_path();
  // Root may write anywhere: the folder is then mounted read-only in a mount namespace of this
  // test's process; others get the folder and its parent made read-only.
  const bool root = ::geteuid() == 0;
  if (root) {
    // The mounts are made private first, so that the changes below stay within this process's
    // namespace. The folder is bound onto itself and then remounted read-only in a second step,
    // because Linux does not apply the read-only flag when the bind is first made.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(prefix.c_str(), prefix.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, prefix.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      // Some environments, such as containers, forbid these calls even to root; the test is then
      // skipped and not failed.
      GTEST_SKIP() << "no read-only mount here: " << std::strerror(errno);
    }
  } else {
    fs::permissions(install, fs::perms(0555));
    // The parent has to be closed as well, since replacing the folder as a whole means renaming
    // entries inside the parent.
    fs::permissions(prefix, fs::perms(0555));
  }
  LinuxLauncher launcher(install, [] { ADD_FAILURE() << "released"; });
  auto done = launcher.launch(folder_request());
  // The folder is made writable again before the checks below, so it can be cleaned up whatever
  // their outcome.
  if (root) {
    ::umount2(prefix.c_str(), MNT_DETACH);
  } else {
    fs::permissions(prefix, fs::perms(0755));
    fs::permissions(install, fs::perms(0755));
  }
  // Code 5 fits both setups: a read-only mount gives EROFS and closed permissions give EACCES, and
  // both map to it.
  EXPECT_EQ(done ? std::string("(started)") : done.error(), launch_error_text(5));
  EXPECT_EQ(files(install), old_files);
  EXPECT_EQ(beside_install(), (std::vector<std::string>{"bin"}));
}

}  // namespace
}  // namespace orvane::desktop::updater
