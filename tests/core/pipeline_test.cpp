/*
 * Exercises what happens to a download once its bytes are on disk: checksum comparison, antivirus
 * scan, and the user's follow-up command. The first tests call the building blocks directly:
 * command line splitting, digest parsing, hashing and scanning. The Pipeline tests then drive a
 * whole manager through them and look at the stored row, the announced events and the daily
 * counters. Scanners and post commands are small shell scripts that talk back through files, so a
 * test learns from a file's existence or content whether a program ran and with which arguments.
 */
#include <sys/stat.h>

#include <fstream>

#include "core/post/antivirus.hpp"
#include "core/post/checksum.hpp"
#include "core/post/command.hpp"
#include "platform/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/core/manager_fixture.hpp"
#include "tests/support/text.hpp"

namespace orvane::core::test {
namespace {

using proto::DownloadState;

using orvane::test::read_file;

// The stream is a temporary that is closed at the end of its statement, so the text is complete
// before the mode changes and no write handle is left open; Linux refuses to execute a file that
// is still open for writing. An existing script at the path is replaced, and the returned path
// lets callers build the script inside a larger expression.
std::filesystem::path make_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Takes each NUL as the end of one argument, so empty arguments survive: "a\0\0" gives "a" and "".
// Text after the last NUL is dropped, which is why the scripts end every argument with one.
std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', at)) {
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// ---- command lines ----

TEST(CommandLine, SplitsAtBlanksOutsideQuotes) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // A quote switches blank-splitting off and on without ending the word, so a"b c"d is one
  // argument, and an empty pair still yields an empty one. An unclosed quote runs to the end of
  // the line. The ideographic and no-break spaces separate words like ASCII blanks do, while a
  // backslash is an ordinary character.
  const std::vector<Case> cases{
      {R"(copy "/a b/c" /d)", {"copy", "/a b/c", "/d"}},
      {R"(prog "" word)", {"prog", "", "word"}},
      {"  a   b\t", {"a", "b"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"(run "rest of   line)", {"run", "rest of   line"}},
      {"x\u3000y\u00a0z", {"x", "y", "z"}},
      {R"(C:\dir\prog)", {R"(C:\dir\prog)"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line, {}), c.args) << c.line;
}

TEST(CommandLine, PlaceholdersFillEachArgumentOnce) {
  struct Case {
    std::string line;
    Placeholders values;
    std::vector<std::string> args;
  };
  // Splitting comes before filling, so a value with a blank stays inside its argument. Unknown
  // names and an unclosed brace are left as written.
  const std::vector<Case> cases{
      {"tool --in={path}", {{"path", "/d/my file.bin"}}, {"tool", "--in=/d/my file.bin"}},
      {"t {path}{path}", {{"path", "p"}}, {"t", "pp"}},
      {"t {other} {path", {{"path", "p"}}, {"t", "{other}", "{path"}},
      // Inserted text is never scanned again: a hostile name cannot pull in other values.
      {"t {path} {name}", {{"path", "/d/{url}"}, {"name", "{path}"}, {"url", "http://x/../../etc"}},
       {"t", "/d/{url}", "{path}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line, c.values), c.args) << c.line;
}

TEST(CommandLine, EmptyLineIsInvalidInput) {
  // Blanks alone split into no arguments, so there is no program to start, and that is reported as
  // an error instead of an exit status.
  auto status = execute_command_line("   ", {});
  ASSERT_FALSE(status);
  EXPECT_EQ(process_error_text(status.error()), "invalid input parameter");
}

TEST(CommandLine, RunsWithoutAShell) {
  orvane::test::TempDir dir;
  const auto out = dir.path() / "out";
  // The outer double quotes make everything after -c one argument for the sh that is named
  // explicitly. A program that ran is a success whatever it returned: the 3 arrives as the value,
  // and an error is left for a program that could not be started.
  auto status = execute_command_line("/bin/sh -c \"echo hi > '" + out.string() + "'; exit 3\"", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(read_file(out), "hi\n");
  // The line itself is never given to a shell: ";" is only an argument.
  EXPECT_FALSE(execute_command_line("no-such-program-here ; true", {}));
}

// ---- checksums and hashes ----

TEST(Checksum, ParsesSpecifications) {
  const std::string sha256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  struct Case {
    std::string text;
    std::optional<ChecksumSpec> spec;
    std::string error;
  };
  // A bare digest gets its algorithm from its length: 64 digits mean sha256, 32 mean md5, and 33
  // fit nothing. With a prefix the length must agree with the named algorithm. The sha1 case has
  // the right 40 characters, so it is refused for its "z" and not for its length.
  const std::vector<Case> cases{
      {sha256, ChecksumSpec{"sha256", base::ascii_lower(sha256)}, ""},
      {" SHA256 : " + sha256 + " ", ChecksumSpec{"sha256", base::ascii_lower(sha256)}, ""},
      {"d41d8cd98f00b204e9800998ecf8427e", ChecksumSpec{"md5", "d41d8cd98f00b204e9800998ecf8427e"}, ""},
      {"crc32:" + sha256, std::nullopt, "invalid checksum"},
      {std::string(33, 'a'), std::nullopt, "unknown checksum length"},
      {"sha1:" + std::string(39, 'z') + "0", std::nullopt, "invalid checksum"},
      // A digest that cannot fit its algorithm could never match.
      {"sha256:", std::nullopt, "invalid checksum"},
      {"sha256:abcd", std::nullopt, "invalid checksum"},
      {"md5:" + sha256, std::nullopt, "invalid checksum"},
  };
  for (const auto& c : cases) {
    auto r = parse_checksum_spec(c.text);
    if (c.spec) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, *c.spec) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), proto::EngineError::invalid(c.error)) << c.text;
    }
  }
}

TEST(Checksum, HashesFiles) {
  orvane::test::TempDir dir;
  const auto empty = dir.path() / "empty";
  const auto abc = dir.path() / "abc";
  // Opening the stream already creates the file; nothing is written, so the digests below are
  // those of zero bytes.
  std::ofstream(empty).flush();
  std::ofstream(abc) << "abc";
  struct Case {
    std::filesystem::path path;
    std::string algo;
    std::string digest;
  };
  const std::vector<Case> cases{
      {empty, "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {empty, "md5", "d41d8cd98f00b204e9800998ecf8427e"},
      {abc, "sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {abc, "sha512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_file(c.path, c.algo), c.digest) << c.algo;
  // Names must be lower case here, unlike in a checksum specification, where parsing turns
  // "SHA256" into "sha256" first.
  EXPECT_EQ(hash_file(abc, "SHA256").error(), proto::EngineError::invalid("unknown algorithm SHA256"));
  EXPECT_EQ(hash_file(dir.path() / "missing", "md5").error().kind(), proto::ErrorKind::Io);
  // A directory exists but cannot be read as a file, so it ends as an Io error just as the missing
  // path does.
  EXPECT_EQ(hash_file(dir.path(), "md5").error().kind(), proto::ErrorKind::Io);
}

// ---- antivirus ----

TEST(Antivirus, UserScannerGetsThePathOnceAndItsStatusDecides) {
  orvane::test::TempDir dir;
  const auto args_out = dir.path() / "args";
  // Records its arguments NUL-terminated, so blanks inside one stay visible, and exits with the
  // status found in EXIT. The redirection truncates the file, so each case reads the arguments of
  // its own run.
  const auto scanner = make_script(dir.path() / "scan", "printf '%s\\0' \"$@\" > '" + args_out.string() + "'\nexit \"$EXIT\"");
  const auto file = dir.path() / "my file";
  struct Case {
    std::string args;
    int exit;
    bool clean;
    std::vector<std::string> argv;
  };
  // The path replaces {path} where the arguments have it and is appended where they don't, so it
  // is passed once either way. For a user's scanner every non-zero status tried here, 2 included,
  // means "not clean"; the system scanner below treats 2 differently.
  const std::vector<Case> cases{
      {"--a {path} --b", 0, true, {"--a", file.string(), "--b"}},
      {"--only", 0, true, {"--only", file.string()}},
      {"", 2, false, {file.string()}},
      {"", 1, false, {file.string()}},
  };
  for (const auto& c : cases) {
    orvane::test::ScopedEnv exit("EXIT", std::to_string(c.exit));
    // The blanks around the scanner's path must be trimmed, or no such program would be found.
    auto verdict = antivirus_scan(file, "  " + scanner.string() + " ", c.args);
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(*verdict, c.clean) << c.args;
    EXPECT_EQ(nul_separated(read_file(args_out)), c.argv) << c.args;
  }
  // A scanner that cannot be started gives an error, which callers must keep apart from a verdict
  // of "not clean".
  EXPECT_FALSE(antivirus_scan(file, dir.path().string() + "/missing", ""));
}

TEST(Antivirus, SystemScannerStatusMeansCleanThreatOrCouldNotScan) {
  orvane::test::TempDir dir;
  const auto args_out = dir.path() / "args";
  make_script(dir.path() / "clamscan", "printf '%s\\0' \"$@\" > '" + args_out.string() + "'\nexit \"$EXIT\"");
  // The directory goes in front of the existing PATH, so this script is found before an installed
  // clamscan.
  orvane::test::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  const auto file = dir.path() / "f";
  struct Case {
    int exit;
    std::optional<bool> clean;  // none: could not scan
  };
  // Exit 2 is clamscan's own failure (no signatures, for one): not a verdict on the file.
  const std::vector<Case> cases{{0, true}, {1, false}, {2, std::nullopt}};
  for (const auto& c : cases) {
    orvane::test::ScopedEnv exit("EXIT", std::to_string(c.exit));
    // A blank scanner path selects the system scanner, and the user's arguments are then left out,
    // as the recorded list below shows.
    auto verdict = antivirus_scan(file, " ", "ignored for the system scanner");
    if (c.clean) {
      ASSERT_TRUE(verdict) << verdict.error();
      EXPECT_EQ(*verdict, *c.clean) << c.exit;
    } else {
      EXPECT_FALSE(verdict) << c.exit;
    }
    // Checked for exit 2 as well, which proves that the scanner did run and that the missing
    // verdict comes from its status.
    EXPECT_EQ(nul_separated(read_file(args_out)), (std::vector<std::string>{"--no-summary", file.string()}));
  }
}

TEST(Antivirus, SystemScannerFindsTheTestSignature) {
  if (!platform::run_and_wait({"clamscan", "--version"})) {
    GTEST_SKIP() << "clamscan is not installed (Debian package clamav)";
  }
  orvane::test::TempDir dir;
  const auto clean = dir.path() / "clean.txt";
  std::ofstream(clean) << "nothing to see";
  // Empty path and arguments select the installed clamscan, so from here on the result depends on
  // the machine.
  auto verdict = antivirus_scan(clean, "", "");
  // Without signatures clamscan exits 2: that is "could not scan", never "clean".
  if (!verdict) GTEST_SKIP() << "clamscan has no signature database: " << verdict.error();
  EXPECT_TRUE(*verdict);
}

// ---- the pipeline in the manager ----

class Pipeline : public ManagerTest {
 protected:
  // Starts `id` and lets its transfer write its 4000 bytes.
  void finish(const std::string& id) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on to its own
    // checks.
    ASSERT_TRUE(manager_->start(id));
    advance(1000ms);
  }
  bool settled_in(const std::string& id, DownloadState state) {
    // The row is read again on each try, so this follows the state as stored in the database.
    return eventually([&] { return row(id).state == state; });
  }
  // Gives 0 or 1 for a stored verdict and nothing when the column is NULL. A failed read of the
  // column also ends as nothing, but a missing row is reported as a test failure.
  std::optional<std::int64_t> checksum_ok(const std::string& id) {
    return manager_->with_database([&](Database& db) -> std::optional<std::int64_t> {
      auto st = db.prepare("SELECT checksum_ok FROM downloads WHERE id=?1");
      EXPECT_TRUE(st && st->bind_text(1, id) && st->step().value_or(false));
      return st->column_optional_int64(0).value_or(std::nullopt);
    });
  }

  // Returns -1 when the query fails or has no row, so an error cannot pass for a real count.
  std::int64_t count(const std::string& sql) {
    return manager_->with_database([&](Database& db) -> std::int64_t {
      auto st = db.prepare(sql);
      if (!st || !st->step().value_or(false)) return -1;
      return st->column_int64(0).value_or(-1);
    });
  }

  // Holds the scripts and their marker files apart from the downloads; each test gets a fresh
  // directory because the fixture is built anew.
  orvane::test::TempDir tools_{"orvane-tools-"};
};

TEST_F(Pipeline, ChecksumMatchAndMismatch) {
  // The transfer writes 4000 bytes of "x", so hashing an identical file gives the digest that
  // "good" has to match.
  std::ofstream(tools_.path() / "expected") << std::string(4000, 'x');
  const auto good = *hash_file(tools_.path() / "expected", "sha256");
  insert({"good", "good.bin", "paused"});
  insert({"bad", "bad.bin", "paused"});
  update("good", "checksum_algo='sha256', checksum='" + good + "'");
  // 64 digits are the right length for sha256, so this is accepted as a checksum and fails in the
  // comparison itself.
  update("bad", "checksum_algo='sha256', checksum='" + std::string(64, '0') + "'");
  const auto marker = tools_.path() / "scanned";
  set("security.av_scan", true);
  set("security.av_path", make_script(tools_.path() / "scan", "touch '" + marker.string() + "'").string());
  start_up();
  // "bad" has to run first: the scan of "good" creates the marker, and the check that a mismatch
  // skips the scanner would then fail.
  finish("bad");
  ASSERT_TRUE(settled_in("bad", DownloadState::Failed));
  EXPECT_EQ(row("bad").error_code, "checksum_mismatch");
  EXPECT_EQ(row("bad").error_message, "the file does not match the expected checksum");
  EXPECT_EQ(checksum_ok("bad"), 0);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a mismatching file is not scanned";

  finish("good");
  ASSERT_TRUE(settled_in("good", DownloadState::Completed));
  EXPECT_EQ(checksum_ok("good"), 1);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A finish with nothing to check is one commit; a checksum or a scan keeps "verifying" a step of
// its own. Either way the file counts once.
TEST_F(Pipeline, FinishCommitsFollowWhatIsLeftToCheck) {
  std::ofstream(tools_.path() / "expected") << std::string(4000, 'x');
  const auto digest = *hash_file(tools_.path() / "expected", "sha256");
  struct Case {
    std::string id;
    bool checksum;
    bool scan;
    int commits;
  };
  // "plain" stores its counters and "completed" in one commit. "scanned" needs one for "verifying"
  // and one for the end, and a checksum adds its verdict as a third.
  const std::vector<Case> cases{
      {"plain", false, false, 1},
      {"summed", true, false, 3},  // "verifying"; the verdict; the counters with "completed"
      {"scanned", false, true, 2},
  };
  for (const auto& c : cases) insert({c.id, c.id + ".bin", "paused"});
  start_up();
  int files = 0;
  for (const auto& c : cases) {
    update(c.id, c.checksum ? "checksum_algo='sha256', checksum='" + digest + "'" : "checksum=NULL");
    set("security.av_scan", c.scan);
    set("security.av_path", make_script(tools_.path() / "scan", "exit 0").string());
    // Throws away the events of earlier cases, since the list compared below must hold this run
    // alone.
    drain();
    ASSERT_TRUE(manager_->start(c.id));
    // Created after the start, so the commits of starting are not counted.
    DatabaseWork work(*manager_);
    // The speed loop's second (traffic counters) falls at 750 ms; the run ends at 1 s.
    advance(750ms);
    (void)work.take();
    advance(250ms);
    ASSERT_TRUE(settled_in(c.id, DownloadState::Completed)) << c.id;
    // The completed row can be visible while the pipeline is still at work; the commits are
    // counted once it has ended.
    ASSERT_TRUE(eventually([&] { return manager_->pipelines_running() == 0; }));
    EXPECT_EQ(work.take().first, c.commits) << c.id;
    // The plain download announces "verifying" too, although that state gets no commit of its own.
    EXPECT_EQ(announced_states(drain(), c.id),
              (std::vector{DownloadState::Downloading, DownloadState::Verifying, DownloadState::Completed}))
        << c.id;
    // The total grows across the cases, 1, 2, 3, so a file counted twice or not at all shows up at
    // once.
    EXPECT_EQ(count("SELECT files FROM stats_daily"), ++files) << c.id;
  }
}

// A "completed" that cannot be stored leaves the download verifying, unannounced, and counted once:
// the counters of the single commit go back with it before the checks try again.
TEST_F(Pipeline, ACompletionThatCannotBeStoredStaysVerifying) {
  insert({"a", "a.bin", "paused"});
  start_up();
  // The trigger refuses just the change to "completed", so "verifying" can still be stored. In
  // SQLite, RAISE(ABORT) undoes the failing statement but not earlier ones in the transaction, so
  // the counters go back only if the manager rolls back.
  manager_->with_database([](Database& db) {
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF state ON downloads WHEN NEW.state='completed' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  });
  drain();
  finish("a");
  ASSERT_TRUE(settled_in("a", DownloadState::Verifying));
  settle();  // the checks that follow wait on nothing here
  // "Verifying" is reached before the checks make their own attempt; waiting for the pipeline to
  // end ensures that the state read next is the final one.
  ASSERT_TRUE(eventually([&] { return manager_->pipelines_running() == 0; }));
  EXPECT_EQ(row("a").state, DownloadState::Verifying);
  EXPECT_EQ(announced_states(drain(), "a"), (std::vector{DownloadState::Downloading, DownloadState::Verifying}));
  EXPECT_EQ(count("SELECT files FROM stats_daily"), 1);
}

// Exit status 1 is a verdict, so the download fails; a scanner that gives no verdict leads to
// "completed" in the next test.
TEST_F(Pipeline, ThreatFailsTheDownload) {
  insert({"a", "a.bin", "paused"});
  set("security.av_scan", true);
  set("security.av_path", make_script(tools_.path() / "scan", "exit 1").string());
  start_up();
  finish("a");
  ASSERT_TRUE(settled_in("a", DownloadState::Failed));
  EXPECT_EQ(row("a").error_code, "virus_found");
  EXPECT_EQ(row("a").error_message, "the antivirus reported a threat in this file");
}

TEST_F(Pipeline, ScannerThatCannotRunIsOnRecordAndStopsTheFollowUps) {
  const auto ran = tools_.path() / "ran";
  insert({"a", "a.bin", "paused"});
  set("security.av_scan", true);
  set("security.av_path", (tools_.path() / "no-such-scanner").string());
  set("advanced.post_command", make_script(tools_.path() / "post", "touch '" + ran.string() + "'").string());
  start_up();
  finish("a");
  ASSERT_TRUE(settled_in("a", DownloadState::Completed));
  // The download completes, but the code stays on its row as a record that nobody checked the
  // file.
  EXPECT_EQ(row("a").error_code, "not_scanned");
  const auto states = drain();
  bool announced = false;
  for (const auto& e : states) {
    // The event has to carry the code as well, not just the row. If several "completed" updates
    // were announced, the last one decides.
    if (auto u = std::get_if<proto::event::DownloadUpdated>(&e); u && u->download.state == DownloadState::Completed) {
      announced = u->download.error_code == std::optional<std::string>("not_scanned");
    }
  }
  EXPECT_TRUE(announced);
  // Without this wait the missing marker would prove nothing, as the command might still be about
  // to start.
  ASSERT_TRUE(eventually([&] { return manager_->pipelines_running() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(Pipeline, PostCommandReceivesExactlyTheExpectedArguments) {
  // Mixes placeholders, quotes, a command substitution and a semicolon, so any second expansion or
  // any shell on the way would change the recorded arguments.
  const std::string hostile = "a {url} \"b\" $(touch x) ;{size}.bin";
  const auto out = tools_.path() / "argv";
  // Writes to a temporary name and renames it within the directory, so once the file exists its
  // content is complete.
  const auto post = make_script(tools_.path() / "post", "printf '%s\\0' \"$@\" > '" + out.string() + ".tmp'; mv '" +
                                                            out.string() + ".tmp' '" + out.string() + "'");
  insert({"a", hostile, "paused", "http://example.test/f?q=1"});
  set("advanced.post_command", "  " + post.string() + " --file={path} {name} \"{url}\" {size}");
  start_up();
  finish("a");
  ASSERT_TRUE(settled_in("a", DownloadState::Completed));
  // The command may still be running when the row says "completed", so its output has to be waited
  // for.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
  const std::vector<std::string> expected{"--file=" + (downloads_ / hostile).string(), hostile,
                                          "http://example.test/f?q=1", "4000"};
  EXPECT_EQ(nul_separated(read_file(out)), expected);
}

TEST_F(Pipeline, ARestartDuringVerificationWins) {
  const auto scanning = tools_.path() / "scanning";
  const auto go = tools_.path() / "go";
  const auto ran = tools_.path() / "ran";
  // The scanner reports that it has begun and then loops until the "go" file appears, which holds
  // the pipeline in the middle of its check for as long as the test needs.
  insert({"a", "a.bin", "paused"});
  set("security.av_scan", true);
  set("security.av_path", make_script(tools_.path() / "scan", "touch '" + scanning.string() + "'\nwhile [ ! -e '" +
                                                                  go.string() + "' ]; do sleep 0.01; done")
                              .string());
  set("advanced.post_command", make_script(tools_.path() / "post", "touch '" + ran.string() + "'").string());
  start_up();
  finish("a");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(scanning); }));
  EXPECT_EQ(row("a").state, DownloadState::Verifying);
  // Changes the row directly while the scan is held, as a restart would.
  update("a", "state='pending'");
  std::ofstream(go).flush();
  ASSERT_TRUE(eventually([&] { return manager_->pipelines_running() == 0; }));
  // The scanner ends with status 0, yet the clean verdict must not overwrite a state that is no
  // longer "verifying", nor start the follow-up command.
  EXPECT_EQ(row("a").state, DownloadState::Pending);
  EXPECT_FALSE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace orvane::core::test
