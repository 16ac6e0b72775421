// The real `orvane` against the Python fake engine: the exact requests it sends, and what it
// prints and returns.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "tests/cli/harness.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::string_view kId1 = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kId2 = "0190a2ff-0000-7000-8000-111122223333";
constexpr std::string_view kId3 = "0190a2ee-0000-7000-8000-444455556666";

// Dereferences the parse result without a check, so pass it only literals that are valid JSON.
Value parse(std::string_view text) { return *json::parse(text); }

// A scripted reply to one add, carrying the same id both alone and in a list. The program prints
// the first eight characters of the id's last group, so kId1 shows as 0c1d2e3f, kId2 as 11112222
// and kId3 as 44445555.
Value added(std::string_view id) { return Value{{"result", {{"id", id}, {"ids", {id}}}}}; }

// A scripted failure with a fixed code. The tests expect the message alone on stderr, after
// "orvane: ", with exit code 1; the code and the reason are not printed.
Value engine_error(std::string message, std::string reason = "invalid") {
  return Value{{"error", {{"code", -32000}, {"message", message}, {"reason", reason}}}};
}

// "Night" and "night" differ only in case on purpose: a lookup of NIGHT or nIgHt fits both, and
// the tests expect id 2, the first in the list.
Value queues() {
  return parse(R"([{"builtin":true,"concurrency":3,"id":1,"name":"Main","on_finish":"none","running":true,"speed_limit":null},
                  {"builtin":false,"concurrency":1,"id":2,"name":"Night","on_finish":"none","running":false,"speed_limit":null},
                  {"builtin":false,"concurrency":1,"id":3,"name":"night","on_finish":"none","running":false,"speed_limit":null}])");
}

// Holds one sandbox and one fake engine per test. Call start() before run(), methods() or any
// direct use of engine_, which is null until then. Requests pile up over all runs of a test, so
// later checks count from the first run, not the latest.
class CliCommands : public testing::Test {
 protected:
  void start(Value scenario) { engine_ = std::make_unique<FakeEngine>(sandbox_, scenario); }
  // The empty fourth argument leaves stdout captured in CliRun::out;
  // AFailedWriteToStdoutIsReported passes a file there instead.
  CliRun run(const std::vector<std::string>& args, Clock::duration limit = kDeadline) {
    return run_program(orvane_binary(), args, sandbox_.environment(), {}, limit);
  }
  // Method names in the order the engine recorded them, so comparing the whole vector also proves
  // that no extra request was sent.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& r : engine_->requests()) out.push_back(r["method"].get<std::string>());
    return out;
  }
  // Declared before engine_ so that it is destroyed after it: the engine is built on this sandbox
  // and must not outlive it.
  Sandbox sandbox_;
  std::unique_ptr<FakeEngine> engine_;
};

// Compares the raw text of the request, so key order, spacing and the id count too. Options that
// were not given are sent as null rather than left out, and "start" is true unless --later is
// passed. A new key in the add parameters has to be added here, in sorted position.
TEST_F(CliCommands, AddSendsEveryKeyOfAddParams) {
  start({{"replies", {{"download.add", added(kId1)}}}});
  auto r = run({"add", "https://a.test/f.iso"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "added 0c1d2e3f\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(engine_->raw_requests(),
            std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","method":"download.add","params":{"category":null,"checksum":null,)"
                R"("confirm":null,"connections":null,"cookies":null,"description":null,"dir":null,"filename":null,)"
                R"("headers":null,"kind":null,"mirrors":null,"post_data":null,"post_type":null,"proxy":null,)"
                R"("queue":null,"referer":null,"speed_limit":null,"start":true,"url":"https://a.test/f.iso"}})"});
}

// Each option in its converted form. 1.5M is 1.5 * 1024 * 1024 = 1572864 bytes, "-c 0" is sent as
// 0 and not as null, and --sha256 gains a "sha256:" prefix with its case kept. Header names and
// values are trimmed, and the second X-Note replaces the first, leaving "c".
TEST_F(CliCommands, AddWithEveryOption) {
  start({{"queues", queues()}, {"replies", {{"download.add", added(kId1)}}}});
  auto r = run({"add", "https://a.test/f", "-o", "name.bin", "-d", "rel/./sub", "--queue", "NIGHT", "-c", "0",
                "--limit", "1.5M", "--header", "X-Note: a:b", "--header", " B :1", "--header", "X-Note:c",
                "--referer", "http://r.test/", "--sha256", "ABCDEF", "--later"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The queue name has to become an id before the add can be sent, so queue.list comes first.
  // AddSendsEveryKeyOfAddParams, which names no queue, sends a single request.
  EXPECT_EQ(methods(), (std::vector<std::string>{"queue.list", "download.add"}));
  // A relative folder is resolved against the working folder, which the program shares with this
  // test, and "rel/./sub" loses its dot.
  const std::string dir = (fs::current_path() / "rel/sub").string();
  EXPECT_EQ(json::dump(engine_->params_of("download.add").at(0)),
            R"({"category":null,"checksum":"sha256:ABCDEF","confirm":null,"connections":0,"cookies":null,)"
            R"("description":null,"dir":")" + dir + R"(","filename":"name.bin","headers":{"B":"1","X-Note":"c"},)"
            R"("kind":null,"mirrors":null,"post_data":null,"post_type":null,"proxy":null,"queue":2,)"
            R"("referer":"http://r.test/","speed_limit":1572864,"start":false,"url":"https://a.test/f"})");
}

TEST_F(CliCommands, AddFromAListFile) {
  // Three replies serve four adds: once the list runs out the last one is repeated, which is why
  // 44445555 is expected twice in the output.
  start({{"replies", {{"download.add", {added(kId1), added(kId2), added(kId3)}}}}});
  const fs::path list = sandbox_.root() / "list.txt";
  // A byte-order mark, a comment, spaces, an upper-case scheme, a magnet link and a CRLF line end.
  std::ofstream(list) << "\xEF\xBB\xBFhttp://first.test/a\n# c\n\n  https://a.test/x  \nHTTPS://caps.test/\n"
                         "magnet:?xt=urn:btih:0\nftp://f.test/y\r\n";
  auto r = run({"add", "http://arg.test/", "-i", list.string(), "-o", "ignored", "--wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "added 0c1d2e3f\nadded 11112222\nadded 44445555\nadded 44445555\n");
  std::vector<std::string> urls;
  for (auto& p : engine_->params_of("download.add")) {
    urls.push_back(p["url"]);
    EXPECT_TRUE(p["filename"].is_null());
  }
  // The address from the command line goes first, then those of the file in order. The upper-case
  // HTTPS line and the magnet link are dropped without an error, and the ftp address arrives
  // without its carriage return. The -o name is not applied, since one name cannot fit several
  // downloads.
  EXPECT_EQ(urls, (std::vector<std::string>{"http://arg.test/", "http://first.test/a", "https://a.test/x",
                                            "ftp://f.test/y"}));
  // Several addresses: nothing is waited for.
  EXPECT_EQ(methods().back(), "download.add");
}

// Adding stops at the first refusal: the second address fails, so the third is never sent and its
// scripted reply stays unused. The first download was already added, so its line must still reach
// stdout although the exit code is 1.
TEST_F(CliCommands, APartialAddStillShowsWhatWasAdded) {
  start({{"replies", {{"download.add", {added(kId1), engine_error("invalid URL"), added(kId3)}}}}});
  const fs::path list = sandbox_.root() / "list.txt";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the program reads it. A named stream would need an explicit close here.
  std::ofstream(list) << "http://1.test/\nhttp://2.test/\nhttp://3.test/\n";
  auto r = run({"add", "-i", list.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "added 0c1d2e3f\n");
  EXPECT_EQ(r.err, "orvane: invalid URL\n");
  EXPECT_EQ(engine_->params_of("download.add").size(), 2u);
}

// The second reply has a number for an id and no list of ids. The add still counts as done: its
// place in the array holds an empty string and the exit code stays 0, so the output lines up with
// the addresses sent.
TEST_F(CliCommands, AddWithJsonPrintsTheFullIds) {
  start({{"replies", {{"download.add", {added(kId1), Value{{"result", {{"id", 5}}}}}}}}});
  const fs::path list = sandbox_.root() / "list.txt";
  std::ofstream(list) << "http://1.test/\nhttp://2.test/\n";
  auto r = run({"--json", "add", "-i", list.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(R"({"ids":[")") + std::string(kId1) + R"(",""]})" + "\n");
}

// Bad arguments end with code 2 and an empty stdout. Rows with two mistakes fix the order of the
// checks: the header is reported before the unknown queue, and the queue before the bad size. A
// list holding nothing but comments counts as no address at all.
TEST_F(CliCommands, AddArgumentFailuresInTheirOrder) {
  start({{"queues", queues()}});
  const fs::path list = sandbox_.root() / "comments.txt";
  std::ofstream(list) << "# nothing\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"add"}, "orvane: give a URL or -i <file>\n"},
      {{"add", "-i", list.string()}, "orvane: give a URL or -i <file>\n"},
      {{"add", "-i", (sandbox_.root() / "missing").string()},
       "orvane: " + (sandbox_.root() / "missing").string() + ": No such file or directory (os error 2)\n"},
      {{"add", "-i", sandbox_.root().string()},
       "orvane: " + sandbox_.root().string() + ": Is a directory (os error 21)\n"},
      {{"add", "http://a/", "--header", "X-Note", "--queue", "nope"}, "orvane: bad header: X-Note\n"},
      {{"add", "http://a/", "--queue", "nope", "--limit", "2MB"}, "orvane: no queue named nope\n"},
      {{"add", "http://a/", "--limit", "2MB"}, "orvane: bad size: 2MB\n"},
      {{"add", "http://a/", "--limit", "0.4"}, "orvane: bad size: 0.4 (less than one byte)\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Looking up "nope" may ask the engine for its queues, so other requests are allowed here; what
  // must not happen is an add after a bad argument.
  for (const auto& m : methods()) EXPECT_NE(m, "download.add");
}

// A metalink is recognised by its extension, with a query string after it or in upper case. An
// address is passed on as "url", while a local file is read and its text sent as "xml". The id 7
// is not a string and gets no output line, unlike in AddWithJsonPrintsTheFullIds, where a bad id
// leaves an empty entry. "-c 3" has no place in these parameters, and "/x/../y" is reduced to
// "/y".
TEST_F(CliCommands, MetalinkByAddressOrFile) {
  start({{"replies", {{"download.addMetalink", Value{{"result", {{"ids", {kId1, 7, kId2}}}}}}}}});
  auto r = run({"add", "http://a.test/f.meta4?sig=1", "--later", "-c", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "added 0c1d2e3f\nadded 11112222\n");
  const fs::path file = sandbox_.root() / "F.METALINK";
  std::ofstream(file) << "<metalink/>";
  r = run({"add", file.string(), "-d", "/x/../y"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto params = engine_->params_of("download.addMetalink");
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(json::dump(params[0]), R"({"dir":null,"start":false,"url":"http://a.test/f.meta4?sig=1"})");
  EXPECT_EQ(json::dump(params[1]), R"({"dir":"/y","start":true,"xml":"<metalink/>"})");
}

// Writing or reading 16 MiB of JSON takes a sanitized build seconds, tens of them on a busy machine.
constexpr auto kLargeRequestLimit = std::chrono::seconds(50);

// Two separate checks are hit in turn. A file of 16777217 bytes is refused by its own size, with
// its path in the message. One of exactly 16777216 bytes passes that check, but the JSON keys
// around it push the request over the limit, which gives the second message. Neither reaches the
// engine.
TEST_F(CliCommands, RequestsOverTheFrameLimitAreRefusedBeforeSending) {
  start(Value::object());
  const fs::path big = sandbox_.root() / "big.meta4";
  std::ofstream(big) << std::string(16 * 1024 * 1024 + 1, 'x');
  auto r = run({"add", big.string()}, kLargeRequestLimit);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "orvane: " + big.string() + ": the file is larger than 16 MiB, too large to send to the engine\n");
  // The JSON around a file just under the limit is what goes over it.
  std::ofstream(big, std::ios::trunc) << std::string(16 * 1024 * 1024, 'x');
  r = run({"add", big.string()}, kLargeRequestLimit);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "orvane: the request is larger than 16 MiB\n");
  EXPECT_TRUE(engine_->params_of("download.addMetalink").empty());
}

// The limit is inclusive: the reply padded to 16777216 is read, and the one padded to 16777217 is
// reported like a lost connection, with code 1. The padded result names neither a version nor a
// data folder, so both print as "?".
TEST_F(CliCommands, RepliesUpToSixteenMebibytesAreRead) {
  start({{"replies", {{"system.info", {Value{{"pad_result_to", 16777216}}, Value{{"pad_result_to", 16777217}}}}}}});
  auto r = run({"daemon", "status"}, kLargeRequestLimit);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "running \u00b7 v? \u00b7 data: ?\n");
  r = run({"daemon", "status"}, kLargeRequestLimit);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvane: the ORVANE engine disconnected\n");
}

TEST_F(CliCommands, ALostConnectionFailsTheCall) {
  start({{"replies", {{"download.list", Value{{"close", true}}}}}});
  auto r = run({"pause", "all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvane: the ORVANE engine disconnected\n");
}

// Writes to /dev/full fail with "No space left on device", error 28. Output can be buffered, so a
// failure may show only when it is flushed; a command that skipped that check would exit 0 here
// with its output lost.
TEST_F(CliCommands, AFailedWriteToStdoutIsReported) {
  start({{"replies", {{"download.add", added(kId1)}}},
         {"downloads", Value::array({download(std::string(kId1), "completed", "f.bin", 1, 1)})}});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"completions", "bash"}, {"--help"}, {"help", "add"}, {"list"}, {"watch"}, {"add", "http://a/f.bin", "--wait"}}) {
    auto r = run_program(orvane_binary(), args, sandbox_.environment(), "/dev/full");
    EXPECT_EQ(r.code, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "orvane: write error: No space left on device (os error 28)\n") << testing::PrintToString(args);
  }
  // A failed command keeps its own code and message.
  auto r = run_program(orvane_binary(), {"--json", "nothing"}, sandbox_.environment(), "/dev/full");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("error: unrecognized subcommand 'nothing'")) << r.err;
}

// "--json" does not change how errors look: plain text on stderr and nothing on stdout. "info x"
// fails with the same message because it finds its download through download.list.
TEST_F(CliCommands, EngineErrorsPrintTheirMessageOnly) {
  start({{"replies", {{"download.list", engine_error("invalid URL")}}}});
  for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"--json", "list"}, {"info", "x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "orvane: invalid URL\n");
    EXPECT_EQ(r.out, "");
  }
}

// Three kinds of size. 512 of 2048 bytes gives 25%, an unknown size prints "-" and "?", and a size
// of zero prints "0 B" with "-" for the percentage, as there is nothing to divide by. "shortid"
// has no groups to cut from, so it is shown whole. With --json the items pass through unchanged
// beside a total.
TEST_F(CliCommands, ListTableAndJson) {
  Value items = Value::array({download(std::string(kId1), "downloading", "movie.mkv", 2048, 512),
                              download("shortid", "link_expired", "a", std::nullopt, 7),
                              download(std::string(kId2), "completed", "zero", 0, 0)});
  start({{"downloads", items}});
  auto r = run({"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID        STATE             %       SIZE  NAME\n"
            "0c1d2e3f  downloading     25%     2.0 KB  movie.mkv\n"
            "shortid   link_expired      -          ?  a\n"
            "11112222  completed         -        0 B  zero\n"
            "3 downloads\n");
  r = run({"list", "--json"});
  EXPECT_EQ(r.out, json::dump(Value{{"items", items}, {"total", 3}}) + "\n");
}

// States go to the engine as typed, in order and with duplicates, and are null when the option is
// absent. Matching is exact: an upper-case letter, a blank after the comma or an empty value is
// refused with code 2.
TEST_F(CliCommands, ListStates) {
  start({{"downloads", Value::array()}});
  auto r = run({"list", "--state", "downloading,paused,paused"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ID        STATE             %       SIZE  NAME\n0 downloads\n");
  r = run({"list"});
  auto params = engine_->params_of("download.list");
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(json::dump(params[0]), R"({"limit":2000,"offset":0,"states":["downloading","paused","paused"]})");
  EXPECT_TRUE(params[1]["states"].is_null());

  // A mistyped state is refused rather than listing everything.
  for (std::string bad : {"Paused", "downloading, paused", "nothing", ""}) {
    r = run({"list", "--state", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_NE(r.err.find("unknown state"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pending, probing, queued, downloading, paused, retrying, merging, verifying, completed, "
                         "failed, link_expired"),
              std::string::npos);
  }
  // Still the two requests from above: the refused states were caught before anything was sent.
  EXPECT_EQ(engine_->params_of("download.list").size(), 2u);
}

// The list is read in pages of 2000, so 4500 items take requests at 0, 2000 and 4000, the last
// returning 500. A lookup that stopped after one page would pause only part of them, and "info
// 01904499" would miss its target, which is the very last item.
TEST_F(CliCommands, LookupsPageThroughLongLists) {
  Value items = Value::array();
  for (int i = 0; i < 4500; ++i) items.push_back(download(fmt::format("0190{:04}-0000-7000-8000-{:012}", i, i), "paused"));
  start({{"downloads", items}});
  auto r = run({"pause", "all"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::uint64_t> offsets;
  for (auto& p : engine_->params_of("download.list")) offsets.push_back(p["offset"]);
  // Collected before the later runs, so these are the offsets of "pause all" alone.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 2000, 4000}));
  EXPECT_EQ(engine_->params_of("download.pause").at(0)["ids"].size(), 4500u);
  r = run({"list"});
  EXPECT_TRUE(r.out.ends_with("\n4500 downloads\n"));
  r = run({"info", "01904499"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// A target may be the start of the full id or of the short one. 0190a2f fits only kId2, because
// kId3 goes on with 0190a2e, while 0190a fits all three and is refused. Matching is
// case-sensitive, for ids and for the word "all". The empty string begins every id and so is
// ambiguous, which explains the double blank in its message.
TEST_F(CliCommands, DownloadsByIdPrefixOrShortId) {
  start({{"downloads", Value::array({download(std::string(kId1), "paused"), download(std::string(kId2), "paused"),
                                     download(std::string(kId3), "paused")})}});
  struct Case {
    std::string target;
    int code;
    std::string err;
    std::optional<std::string_view> id;
  };
  const std::vector<Case> cases = {
      {"0190a1b2", 0, "", kId1},
      {"0190a2f", 0, "", kId2},
      {"0c1d2e3f", 0, "", kId1},  // the short id that list and add print
      {"4444", 0, "", kId3},
      {"0190a", 2, "orvane: id 0190a is ambiguous\n", std::nullopt},
      {"0190A1", 2, "orvane: no download with id 0190A1\n", std::nullopt},
      {"All", 2, "orvane: no download with id All\n", std::nullopt},
      {"", 2, "orvane: id  is ambiguous\n", std::nullopt},
  };
  // Counts the pauses expected so far. The engine keeps the requests of earlier rows, so a good
  // row must add exactly one and a refused row none.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    auto r = run({"pause", c.target});
    EXPECT_EQ(r.code, c.code) << c.target;
    EXPECT_EQ(r.err, c.err);
    auto pauses = engine_->params_of("download.pause");
    if (c.id) {
      ASSERT_EQ(pauses.size(), ++sent);
      EXPECT_EQ(json::dump(pauses.back()), R"({"ids":[")" + std::string(*c.id) + R"("]})");
    } else {
      EXPECT_EQ(pauses.size(), sent);
    }
  }
  auto r = run({"resume", "0c1d"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(json::dump(engine_->params_of("download.resume").at(0)), R"({"ids":[")" + std::string(kId1) + R"("]})");
  r = run({"remove", "0c1d", "--delete-files"});
  EXPECT_EQ(r.code, 0);
  r = run({"remove", "0190a2e"});
  auto removes = engine_->params_of("download.remove");
  ASSERT_EQ(removes.size(), 2u);
  EXPECT_EQ(json::dump(removes[0]), R"({"delete_files":true,"ids":[")" + std::string(kId1) + R"("]})");
  EXPECT_EQ(json::dump(removes[1]), R"({"delete_files":false,"ids":[")" + std::string(kId3) + R"("]})");
  // "all" has no special meaning for remove: it is looked up as an id and fails, so one word
  // cannot remove every download.
  r = run({"remove", "all"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "orvane: no download with id all\n");
}

// An empty list is not an error: the request still goes out, with no ids, and the command succeeds
// silently.
TEST_F(CliCommands, PauseAllWithNoDownloads) {
  start({{"downloads", Value::array()}});
  auto r = run({"pause", "all"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(json::dump(engine_->params_of("download.pause").at(0)), R"({"ids":[]})");
}

TEST_F(CliCommands, InfoIsPrettyJsonWithOrWithoutJsonFlag) {
  Value d = download(std::string(kId1), "paused");
  start({{"downloads", Value::array({d})}});
  const std::string pretty = d.dump(2) + "\n";
  EXPECT_EQ(run({"info", "0190a1"}).out, pretty);
  EXPECT_EQ(run({"--json", "info", "0190a1"}).out, pretty);
}

// Queue names are matched without regard to case and turned into ids; an unknown name stops the
// command before queue.stop is sent. "off" in any case and "0" are both sent as a rate of 0.
TEST_F(CliCommands, QueueAndLimit) {
  start({{"queues", queues()}});
  EXPECT_EQ(run({"queue", "start", "nIgHt"}).code, 0);
  auto r = run({"queue", "stop", "nope"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "orvane: no queue named nope\n");
  EXPECT_EQ(json::dump(engine_->params_of("queue.start").at(0)), R"({"id":2})");
  EXPECT_TRUE(engine_->params_of("queue.stop").empty());

  for (std::string ok : {"OFF", "Off", "0", "1.5M"}) EXPECT_EQ(run({"limit", ok}).code, 0) << ok;
  std::vector<std::uint64_t> rates;
  for (auto& p : engine_->params_of("speed.setGlobal")) rates.push_back(p["bytes_per_sec"]);
  EXPECT_EQ(rates, (std::vector<std::uint64_t>{0, 0, 0, 1572864}));
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // The "--" keeps -5 from being read as an option, so that the size parser sees it and can reject
  // it.
  for (const auto& b : std::vector<Bad>{{{"limit", "off "}, "orvane: bad size: off\n"},
                                        {{"limit", "--", "-5"}, "orvane: bad size: -5 (must not be negative)\n"},
                                        {{"limit", "nan"}, "orvane: bad size: nan (not a number)\n"},
                                        {{"limit", "0.4K"}, "orvane: bad size: 0.4K\n"}}) {
    r = run(b.args);
    if (b.args[1] == "0.4K") {
      EXPECT_EQ(r.code, 0);  // 409.6 bytes per second is a limit
      continue;
    }
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, b.err);
  }
  // Four rates from the first loop plus 0.4K, which is 0.4 * 1024 = 409.6 and so at least one
  // byte. The three refused values sent nothing.
  EXPECT_EQ(engine_->params_of("speed.setGlobal").size(), 5u);
}

// --subs is split at the commas into an array, --quality becomes a number, and --playlist stays
// the text that was typed. The reply holds three ids, so --wait returns at once after printing
// them, as it does for several addresses in "add".
TEST_F(CliCommands, VideoParams) {
  start({{"replies", {{"media.add", Value{{"result", {{"ids", {kId1, kId2, kId3}}}}}}}}});
  auto r = run({"video", "https://v.test/w", "--subs", "ar,en", "--quality", "720", "--wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "added 0c1d2e3f\nadded 11112222\nadded 44445555\n");
  r = run({"video", "https://v.test/p", "--audio-only", "mp3", "--playlist", "1-20,25", "-d", "/m", "--later"});
  auto params = engine_->params_of("media.add");
  EXPECT_EQ(json::dump(params.at(0)), R"({"audio_only":null,"dir":null,"playlist_items":null,"quality":720,)"
                                      R"("start":true,"subs":["ar","en"],"url":"https://v.test/w"})");
  EXPECT_EQ(json::dump(params.at(1)), R"({"audio_only":"mp3","dir":"/m","playlist_items":"1-20,25","quality":null,)"
                                      R"("start":false,"subs":null,"url":"https://v.test/p"})");
}

// fs::is_empty throws when the path does not exist, so a folder that was removed fails the test
// instead of passing as empty.
bool empty_dir(const fs::path& p) { return fs::is_empty(p); }

// The engine writes to a path, so for stdout the program gives it a temporary one, prints the file
// and deletes it. The path lies two levels below "tmp", inside a folder of its own, and that
// folder must be gone as well. Nothing goes to stderr, so the output can be piped.
TEST_F(CliCommands, ExportToStdoutThroughAPrivateFile) {
  start({{"export_text", "url,name\nhttp://a/,a\n"}});
  auto r = run({"export", "--format", "csv"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "url,name\nhttp://a/,a\n");
  EXPECT_EQ(r.err, "");
  const std::string path = engine_->params_of("export.run").at(0)["path"];
  EXPECT_EQ(fs::path(path).parent_path().parent_path(), sandbox_.root() / "tmp");
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("orvane-export-"));
  EXPECT_TRUE(path.ends_with(".csv"));
  EXPECT_TRUE(empty_dir(sandbox_.root() / "tmp"));
}

// The temporary folder has to be cleaned up when the engine refuses the export too, not only after
// a good run.
TEST_F(CliCommands, ExportFailures) {
  start({{"replies", {{"export.run", engine_error("disk full", "disk_full")}}}});
  auto r = run({"export"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orvane: disk full\n");
  EXPECT_TRUE(empty_dir(sandbox_.root() / "tmp"));
}

// The relative name is made absolute before it is sent. The summary goes to stderr and stdout
// stays empty.
TEST_F(CliCommands, ExportToAFile) {
  start({{"downloads", Value::array({download(std::string(kId1), "paused")})}});
  auto r = run({"export", "-o", "out.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string path = (fs::current_path() / "out.json").string();
  EXPECT_EQ(r.err, "exported 1 downloads to " + path + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(json::dump(engine_->params_of("export.run").at(0)),
            R"({"format":"json","path":")" + path + R"(","what":"downloads"})");
  // The export lands in the working folder of the test run, outside the sandbox, so nothing else
  // would clean it up.
  fs::remove(path);
}

// --dry-run calls import.preview and the plain form import.run, both scripted with the same
// result. An item without "ok" counts as skipped, and without a reason it gets no parentheses.
// With --json the engine's result is printed as it came.
TEST_F(CliCommands, Import) {
  const Value result = parse(R"({"added":1,"failed":2,"items":[
      {"filename":null,"ok":true,"reason":null,"url":"http://a/"},
      {"filename":null,"ok":false,"reason":"unsupported address","url":"gopher://b/"},
      {"url":"http://c/"}]})");
  start({{"replies", {{"import.preview", Value{{"result", result}}}, {"import.run", Value{{"result", result}}}}}});
  auto r = run({"import", "list.txt", "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok   http://a/\nskip gopher://b/  (unsupported address)\nskip http://c/\n3 items (nothing added)\n");
  r = run({"import", "list.txt"});
  EXPECT_TRUE(r.out.ends_with("skip http://c/\nadded 1, skipped 2\n"));
  r = run({"import", "list.txt", "--json"});
  EXPECT_EQ(r.out, json::dump(result) + "\n");
  EXPECT_EQ(json::dump(engine_->params_of("import.preview").at(0)),
            R"({"format":"auto","path":")" + (fs::current_path() / "list.txt").string() + R"("})");
}

TEST_F(CliCommands, DaemonStatusAndStop) {
  start({{"replies", {{"system.info", Value{{"result", {{"data_dir", "/d"}, {"version", "1.0.8"}}}}}}}});
  auto r = run({"daemon", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "running \u00b7 v1.0.8 \u00b7 data: /d\n");
  r = run({"daemon", "stop"});
  EXPECT_EQ(r.out, "stopping\n");
  EXPECT_EQ(methods(), (std::vector<std::string>{"system.info", "system.shutdown"}));
}

// ---- waiting ----

Value progress(std::string_view id, Value size, Value eta) {
  // The downloaded bytes, speed and connections are fixed, so a test steers the line through size
  // and eta alone: a size of 1024 shows 50.0%, 2048 shows 25.0%, and an eta of 65 shows 1:05.
  return Value{{"type", "download.progress"}, {"id", id}, {"downloaded", 512}, {"size", size},
               {"speed", 2048}, {"eta", eta}, {"connections", 4}};
}

Value updated(Value d) { return Value{{"type", "download.updated"}, {"download", std::move(d)}}; }

// Events about another id, of another type or not even an object must not disturb the line. A null
// size blanks the percentage and prints "?", and a null eta prints "--:--". The wait ends at
// "completed", so the "failed" update queued after it must change neither the output nor the exit
// code.
TEST_F(CliCommands, WaitShowsProgressThenThePath) {
  Value failed = download(std::string(kId1), "failed");
  failed["error_message"] = "server returned HTTP 404";
  start({{"replies", {{"download.add", added(kId1)}}},
         {"downloads", Value::array({download(std::string(kId1), "downloading", "f.bin")})},
         {"events", Value::array({progress(kId1, 1024, 65), progress(kId2, nullptr, nullptr),
                                  Value{{"type", "speed.total"}, {"speed", 1}}, Value("not an event"),
                                  progress(kId1, nullptr, nullptr),
                                  updated(download(std::string(kId1), "completed", "f.bin", 1024, 1024)),
                                  updated(failed)})}});
  auto r = run({"add", "http://a/f.bin", "--wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "added 0c1d2e3f\n/downloads/f.bin\n");
  // Each redraw starts with a carriage return to overwrite the last, and only the final one ends
  // with a newline. That one is drawn from the completed update, which is why it reads 100.0% with
  // an eta of 0:00.
  EXPECT_EQ(r.err, "\r 50.0%  512 B / 1.0 KB  2.0 KB/s  eta 1:05  \u00d74   "
                   "\r        512 B / ?  2.0 KB/s  eta --:--  \u00d74   "
                   "\r100.0%  1.0 KB / 1.0 KB  2.0 KB/s  eta 0:00  \u00d74   \n");
  // Subscribing comes before reading the state. In the other order a download finishing between
  // the two calls would go unseen and the wait would not end.
  EXPECT_EQ(methods(), (std::vector<std::string>{"download.add", "events.subscribe", "download.get"}));
}

// Each way a wait can end, with its exit code: 0 when completed, 1 when the download failed,
// paused, was removed or is unknown, and 3 when the engine goes away. A download already in a
// final state is settled by download.get, without any event. The expected stderr is exact, down to
// whether a newline comes before the message.
TEST_F(CliCommands, WaitEndings) {
  Value failed = download(std::string(kId1), "failed");
  failed["error_message"] = "server returned HTTP 404";
  struct Case {
    std::string name;
    Value downloads, events;
    std::string after;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"failed", Value::array({download(std::string(kId1), "queued")}), Value::array({updated(failed)}), "", 1,
       "added 0c1d2e3f\n", "\norvane: server returned HTTP 404\n"},
      {"paused", Value::array({download(std::string(kId1), "queued")}),
       Value::array({updated(download(std::string(kId1), "paused"))}), "", 1, "added 0c1d2e3f\n", "\norvane: paused\n"},
      {"removed", Value::array({download(std::string(kId1), "queued")}),
       Value::array({Value{{"type", "download.removed"}, {"id", kId1}}}), "", 1, "added 0c1d2e3f\n", "orvane: removed\n"},
      {"already done", Value::array({download(std::string(kId1), "completed", "g.bin")}), Value::array(), "", 0,
       "added 0c1d2e3f\n/downloads/g.bin\n", ""},
      {"paused at once", Value::array({download(std::string(kId1), "paused")}), Value::array(), "", 1,
       "added 0c1d2e3f\n", "orvane: paused\n"},
      {"engine gone", Value::array({download(std::string(kId1), "downloading")}),
       Value::array({progress(kId1, 2048, 1)}), "download.get", 3, "added 0c1d2e3f\n",
       "\r 25.0%  512 B / 2.0 KB  2.0 KB/s  eta 0:01  \u00d74   orvane: the engine disconnected\n"},
      {"unknown id", Value::array(), Value::array(), "", 1, "added 0c1d2e3f\n",
       "orvane: not found: " + std::string(kId1) + "\n"},
  };
  for (const auto& c : cases) {
    // Each row needs its own scenario, so it gets a new sandbox and engine in place of the
    // fixture's. The sandbox is declared first so that it outlives the engine.
    Sandbox sandbox;
    Value scenario = {{"replies", {{"download.add", added(kId1)}}}, {"downloads", c.downloads}, {"events", c.events}};
    if (!c.after.empty()) scenario["close_after"] = c.after;
    FakeEngine engine(sandbox, scenario);
    auto r = run_program(orvane_binary(), {"add", "http://a/", "--wait"}, sandbox.environment());
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace orvane::test
