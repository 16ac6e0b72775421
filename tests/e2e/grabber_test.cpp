// The site grabber through the real engine, crawling sites that a real nginx serves from folders the
// tests write: what a run finds, the page budget and the body cap, stopping, robots.txt, saved
// projects, and the guard that keeps a crawl away from the user's own machine and network.

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/rpc_fixture.hpp"
#include "tests/support/doh.hpp"
#include "tests/support/hosts.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/nginx.hpp"

namespace orvane::test {
namespace {

// Crawls small sites with grabber.run and checks both sides: what the engine reports in progress
// events and results, and what the servers saw in their logs. The fixture subscribes to events,
// starts a run, waits for the event that says it is done and then asks for the results by job id.
// That id is shared state, since events are picked out by it, so it must be stored before any
// event is judged. The guard fixtures extend this with environment settings and a resolver, and
// prove a refusal by a server that nothing reached.
json::Value parse(std::string_view text) { return *json::parse(text); }

// A run's configuration with the fields a test does not care about at their plain values.
json::Value config(const std::string& start, json::Value extensions) {
  // Without a delay or robots.txt a run neither pauses nor asks for anything but pages and files,
  // so the request logs can be compared exactly. Tests override single fields afterwards.
  return json::Value{{"start_url", start},       {"depth", 3},          {"same_domain", true},
                     {"types", json::Value::array()}, {"extensions", std::move(extensions)},
                     {"max_pages", 100},         {"delay_ms", 0},       {"respect_robots", false}};
}

// Keeps the order of the log, which the robots.txt test compares; an empty method lets each
// request through.
std::vector<std::string> uris(const Nginx& site, std::string_view method = "") {
  std::vector<std::string> out;
  for (const auto& r : site.requests()) {
    if (method.empty() || r.method == method) out.push_back(r.uri);
  }
  return out;
}

// A HEAD counts as much as a GET, so false means that the path was not asked for at all.
bool requested(const Nginx& site, std::string_view uri) {
  const auto all = uris(site);
  return std::find(all.begin(), all.end(), uri) != all.end();
}

class Grabber : public EngineRpc {
 protected:
  void SetUp() override {
    EngineRpc::SetUp();
    // Subscribed before any run starts, as the tests wait on progress events and would otherwise
    // miss them.
    ASSERT_EQ(call("events.subscribe", nullptr)["result"]["ok"], true);
  }

  // Starts a run and reads its progress events up to the last one; gives the final results.
  json::Value run_to_end(const json::Value& params, std::vector<json::Value>* progress = nullptr) {
    // Events may arrive ahead of the reply that names the job, so the call collects them here and
    // the wait below looks through them as well.
    std::vector<json::Value> seen;
    auto reply = call("grabber.run", params, &seen);
    job_ = reply["result"]["job"].get<std::string>();
    auto is_last = [&](const json::Value& e) { return is_progress(e) && e["done"] == true; };
    EXPECT_TRUE(seen_or_await(seen, is_last));
    // Events of other kinds or other jobs are left out, so that a test can count what remains.
    if (progress) {
      for (const auto& e : seen) {
        if (is_progress(e)) progress->push_back(e);
      }
    }
    // Asked for only after the last event, so these are the final results.
    return call("grabber.results", json::Value{{"job", job_}})["result"];
  }

  bool is_progress(const json::Value& e) const { return e["type"] == "grabber.progress" && e["job"] == job_; }

  std::string job_;
};

std::string page(std::initializer_list<std::string_view> parts) {
  std::string out = "<html><body>\n";
  for (auto p : parts) out.append(p).append("\n");
  return out + "</body></html>\n";
}

// A page's links are followed only if it is served as text/html, so the html extension has to be
// mapped here.
constexpr std::string_view kHtml = "types { text/html html; application/pdf pdf; }";

// The start page is depth 0, a.html and b.html are 1, deep.html is 2 and deeper.html is 3. With a
// depth of 2 the crawl fetches four pages and never reaches deeper.html.
TEST_F(Grabber, CrawlFindsFilesByDepthAndCleansThemAtTheEnd) {
  Nginx site("0", kHtml);
  // One file is linked twice, relative and absolute with a fragment, and must be listed once. The
  // logout page, the mail address and the text file must not be requested, and both pictures of
  // the srcset must be found.
  site.put("index.html", page({R"(<a href="a.html">A</a> <a href='b.html'>B</a>)",
                               R"(<a href="files/one.pdf">one</a> <a href="/files/one.pdf#again">again</a>)",
                               R"(<a href="files/big.zip">big</a> <a href=files/tiny.pdf>tiny</a>)",
                               R"(<a href="logout.html">out</a> <a href="mailto:x@example.com">m</a>)",
                               R"(<a href="notes.txt">notes</a> <img srcset="img/s.jpg 1x, img/l.jpg 2x">)"}));
  // The link home closes a circle that must not fetch the start page again, and mirror/two.pdf has
  // the same name and size as files/two.pdf.
  site.put("a.html", page({R"(<a href="deep.html">d</a> <a href="index.html">home</a>)",
                           R"(<a href="files/one.pdf">one</a> <a href="files/two.pdf">two</a>)",
                           R"(<a href="mirror/two.pdf">two again</a>)"}));
  site.put("b.html", page({R"(<a href="a.html">A</a>)"}));
  site.put("deep.html", page({R"(<a href="files/deep.pdf">deep</a> <a href="deeper.html">deeper</a>)"}));
  site.put("deeper.html", page({R"(<a href="files/deeper.pdf">x</a>)"}));
  site.put("logout.html", page({R"(<a href="files/logout.pdf">x</a>)"}));
  site.put("notes.txt", "text");
  site.put("files/one.pdf", std::string(100, 'o'));
  site.put("files/big.zip", std::string(3000, 'b'));
  site.put("files/tiny.pdf", "tiny!");
  site.put("files/two.pdf", std::string(200, 't'));
  site.put("mirror/two.pdf", std::string(200, 't'));
  site.put("files/deep.pdf", std::string(300, 'd'));
  site.put("img/s.jpg", std::string(50, 's'));
  site.put("img/l.jpg", std::string(60, 'l'));

  // Extensions are cleaned before use: " ..JPG " becomes "jpg", and the entries made of only
  // blanks or dots fall away.
  auto params = config(site.url("/index.html"), parse(R"(["pdf", " ..JPG ", "zip", "", " ", "..."])"));
  params["depth"] = 2;
  // tiny.pdf with 5 bytes is below the range and big.zip with 3000 is above it; the other files
  // lie within 10 to 2000.
  params["min_size"] = 10;
  params["max_size"] = 2000;
  params["start_url"] = "  " + site.url("/index.html") + "\n";
  std::vector<json::Value> progress;
  const auto results = run_to_end(params, &progress);

  // The name is what follows the last slash: "/files/one.pdf" gives "one.pdf". `from` is the page
  // where the file was first found, so one.pdf belongs to index.html although a.html links it too.
  auto file = [&](const std::string& path, std::uint64_t size, const std::string& from, const std::string& ext) {
    const auto name = path.substr(path.rfind('/') + 1);
    return json::Value{{"url", site.url(path)}, {"name", name}, {"ext", ext}, {"size", size}, {"page", site.url(from)}};
  };
  const json::Value expected_files = json::Value::array({
      file("/files/one.pdf", 100, "/index.html", "pdf"),
      file("/img/s.jpg", 50, "/index.html", "jpg"),
      file("/img/l.jpg", 60, "/index.html", "jpg"),
      file("/files/two.pdf", 200, "/a.html", "pdf"),
      file("/files/deep.pdf", 300, "/deep.html", "pdf"),
  });
  // Arrays compare in order, so this also fixes that files are listed as the crawl meets them,
  // shallow pages first.
  EXPECT_EQ(results["files"], expected_files) << results.dump();
  EXPECT_EQ(results["pages"], 4);
  EXPECT_EQ(results["done"], true);

  // One event per fetched page, then the last one.
  ASSERT_EQ(progress.size(), 5u);
  // Written as i + 1 < size to leave out the last event, which is checked separately below.
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["pages"], i + 1);
    EXPECT_EQ(progress[i]["done"], false);
  }
  EXPECT_EQ(progress.back()["pages"], 4);
  EXPECT_EQ(progress.back()["files"], 5);

  // Sorted copies leave the order open but keep repeats, so a page fetched twice would fail the
  // comparison.
  auto gets = uris(site, "GET");
  std::sort(gets.begin(), gets.end());
  EXPECT_EQ(gets, (std::vector<std::string>{"/a.html", "/b.html", "/deep.html", "/index.html"}));
  auto heads = uris(site, "HEAD");
  std::sort(heads.begin(), heads.end());
  // Eight files are asked about but five are reported: big.zip and tiny.pdf fail on size, which is
  // learned from the answer, and mirror/two.pdf is dropped as the same file again.
  EXPECT_EQ(heads, (std::vector<std::string>{"/files/big.zip", "/files/deep.pdf", "/files/one.pdf", "/files/tiny.pdf",
                                             "/files/two.pdf", "/img/l.jpg", "/img/s.jpg", "/mirror/two.pdf"}));
}

TEST_F(Grabber, BudgetAndBodyCapBoundWhatIsRead) {
  Nginx site("0", kHtml);
  // 8 MiB of page: a file linked at its start is found, one linked after 6 MiB is not.
  std::string big = page({R"(<a href="early.pdf">e</a> <a href="next.html">n</a>)"});
  // Padding with blanks puts the late link exactly 6 MiB in and makes the page 8 MiB long, so the
  // cut must fall before the late link.
  big.resize(6 * 1024 * 1024, ' ');
  big += R"(<a href="late.pdf">l</a>)";
  big.resize(8 * 1024 * 1024, ' ');
  site.put("big.html", big);
  site.put("next.html", page({R"(<a href="next.pdf">x</a>)"}));
  site.put("early.pdf", "e");
  site.put("late.pdf", "l");
  auto params = config(site.url("/big.html"), parse(R"(["pdf"])"));
  params["max_pages"] = 0;  // counts as one
  const auto results = run_to_end(params);
  EXPECT_EQ(results["pages"], 1);
  ASSERT_EQ(results["files"].size(), 1u) << results.dump();
  EXPECT_EQ(results["files"][0]["url"], site.url("/early.pdf"));
  // The page that spent the budget still had its links handled, but nothing more was fetched.
  EXPECT_FALSE(requested(site, "/next.html"));
}

TEST_F(Grabber, PagesThatAreNotHtmlAreNotCounted) {
  // For caps.html the empty types block leaves only the default type, so the page is sent as
  // TEXT/HTML in capitals, which does not count as HTML.
  Nginx site("0", "types { text/html html; application/pdf pdf; } location = /caps.html { default_type TEXT/HTML; types {} }");
  site.put("doc.pdf", R"(<a href="x.pdf">)");
  site.put("caps.html", R"(<a href="x.pdf">)");
  // The first and the last start hold a link to a PDF that must not be followed; the second does
  // not exist. None of them counts as a page.
  for (const char* start : {"/doc.pdf", "/missing.html", "/caps.html"}) {
    const auto results = run_to_end(config(site.url(start), parse(R"(["pdf"])")));
    EXPECT_EQ(results, parse(R"({"pages":0,"files":[],"done":true})")) << start;
  }
}

TEST_F(Grabber, StopDuringTheWaitEndsTheJob) {
  Nginx site("0", kHtml);
  site.put("index.html", page({R"(<a href="next.html">n</a> <a href="f.pdf">f</a>)"}));
  site.put("next.html", page({}));
  site.put("f.pdf", "f");
  auto params = config(site.url("/index.html"), parse(R"(["pdf"])"));
  // Ten minutes between pages: the test can only end in time if the stop interrupts the pause.
  params["delay_ms"] = 600000;
  std::vector<json::Value> seen;
  job_ = call("grabber.run", params, &seen)["result"]["job"].get<std::string>();
  // Once the first page is counted, what remains of the run before next.html includes the long
  // pause, so the stop comes before that page is fetched.
  ASSERT_TRUE(seen_or_await(seen, [&](const json::Value& e) { return is_progress(e) && e["pages"] == 1; }));
  // The last progress event may come before the reply.
  EXPECT_EQ(call("grabber.stop", json::Value{{"job", job_}}, &seen)["result"]["ok"], true);
  ASSERT_TRUE(seen_or_await(seen, [&](const json::Value& e) { return is_progress(e) && e["done"] == true; }));
  const auto results = call("grabber.results", json::Value{{"job", job_}})["result"];
  EXPECT_EQ(results["done"], true);
  EXPECT_EQ(results["pages"], 1);
  // What the first page gave is kept when a job is stopped.
  EXPECT_EQ(results["files"].size(), 1u);
  EXPECT_FALSE(requested(site, "/next.html"));
  // Stopping an ended job changes nothing; an unknown job is not found.
  EXPECT_EQ(call("grabber.stop", json::Value{{"job", job_}})["result"]["ok"], true);
  const auto unknown = call("grabber.results", json::Value{{"job", "nope"}});
  EXPECT_EQ(unknown["error"]["message"], "not found: nope");
  EXPECT_EQ(unknown["error"]["reason"], "not_found");
}

TEST_F(Grabber, RobotsRulesAndCrawlDelayAreObeyed) {
  Nginx site("0", kHtml);
  site.put("robots.txt", "User-agent: *\nDisallow: /private/\nCrawl-delay: 1\n");
  site.put("index.html", page({R"(<a href="private/x.html">p</a> <a href="one.html">1</a> <a href="two.html">2</a>)"}));
  site.put("private/x.html", page({}));
  site.put("one.html", page({}));
  site.put("two.html", page({}));
  auto params = config(site.url("/index.html"), parse(R"(["pdf"])"));
  params["respect_robots"] = true;
  params["delay_ms"] = 100;
  const auto results = run_to_end(params);
  EXPECT_EQ(results["pages"], 3);
  // The whole log in order: robots.txt comes before the first page, and the private page is never
  // asked for.
  EXPECT_EQ(uris(site), (std::vector<std::string>{"/robots.txt", "/index.html", "/one.html", "/two.html"}));
  // The crawl-delay (1 s) is longer than delay_ms: it sets the pause between pages.
  const auto log = site.requests();
  ASSERT_EQ(log.size(), 4u);
  // The times are in seconds; 0.95 leaves a little room below the full second. A pause of delay_ms
  // alone would be about 0.1.
  EXPECT_GE(log[2].at - log[1].at, 0.95);
  EXPECT_GE(log[3].at - log[2].at, 0.95);
}

TEST_F(Grabber, StartIsCheckedBeforeAnythingHappens) {
  // The first two cases also lack any file type, yet the complaint is about the address, so the
  // address is checked first. In the third, cleaning leaves no extension over.
  const struct {
    json::Value params;
    std::string message;
  } cases[] = {
      {config("not a url", parse("[]")), "invalid URL"},
      {config("ftp://127.0.0.1/", parse("[]")), "the grabber starts from an http(s) page"},
      {config("http://127.0.0.1/", parse(R"(["", " ", ".."])")), "choose at least one file type"},
      {[] {
         auto p = config("http://127.0.0.1/", parse(R"(["pdf"])"));
         p["include_regex"] = "(";
         p["exclude_regex"] = "[";
         return p;
       }(),
       "invalid regular expression"},
  };
  for (const auto& c : cases) {
    const auto reply = call("grabber.run", c.params);
    EXPECT_EQ(reply["error"]["message"], c.message) << c.params.dump();
    EXPECT_EQ(reply["error"]["reason"], "invalid");
  }
  auto deep = config("http://127.0.0.1/", parse(R"(["pdf"])"));
  // A depth of 300 is refused with the JSON-RPC code for invalid parameters, unlike the cases
  // above, which carry the reason "invalid".
  deep["depth"] = 300;
  EXPECT_EQ(call("grabber.run", deep)["error"]["code"], -32602);
  // The configuration may also come as an array by position; this one has 12 elements, and the
  // message names that number.
  const auto short_array = call("grabber.run", parse(R"(["http://h/",null,null,1,true,[],["pdf"],null,null,1,0,false])"));
  EXPECT_EQ(short_array["error"]["message"], "invalid length 12, expected struct GrabberConfig with 15 elements");
}

TEST_F(Grabber, ProjectsAreSavedWithoutPasswordsAndStampedByRuns) {
  auto cfg = config("http://127.0.0.1:9/", parse(R"(["pdf"])"));
  cfg["password"] = "secret";
  cfg["username"] = "me";
  const auto id = call("grabber.projects.save", json::Value{{"name", "  Site  "}, {"config", cfg}})["result"]["id"];
  call("grabber.projects.save", json::Value{{"name", "Alpha"}, {"config", cfg}});
  EXPECT_EQ(call("grabber.projects.save", json::Value{{"name", "   "}, {"config", cfg}})["error"]["message"],
            "the project needs a name");
  // Saving under an id that does not exist is an error and creates no project.
  EXPECT_EQ(call("grabber.projects.save", json::Value{{"id", 999}, {"name", "x"}, {"config", cfg}})["error"]["message"],
            "not found: 999");

  auto list = call("grabber.projects.list", nullptr)["result"];
  ASSERT_EQ(list.size(), 2u);
  // Alpha was saved second but is listed first: the list goes by name. The blanks around "Site"
  // are gone.
  EXPECT_EQ(list[0]["name"], "Alpha");
  EXPECT_EQ(list[1]["name"], "Site");
  EXPECT_EQ(list[1]["id"], id);
  EXPECT_TRUE(list[1]["config"]["password"].is_null());
  EXPECT_EQ(list[1]["config"]["username"], "me");
  // The stored configuration carries the project's name, and the run below is given nothing but
  // this configuration.
  EXPECT_EQ(list[1]["config"]["name"], "Site");
  EXPECT_TRUE(list[1]["last_run_at"].is_null());

  // Running the listed configuration stamps its project (the port answers nothing: the run is empty).
  std::vector<json::Value> progress;
  run_to_end(list[1]["config"], &progress);
  list = call("grabber.projects.list", nullptr)["result"];
  EXPECT_TRUE(list[1]["last_run_at"].is_number_integer());
  EXPECT_TRUE(list[0]["last_run_at"].is_null());

  EXPECT_EQ(call("grabber.projects.delete", json::Value{{"id", id}})["result"]["ok"], true);
  // Deleting the same project again still answers ok, and Alpha is the one left.
  EXPECT_EQ(call("grabber.projects.delete", json::Value{{"id", id}})["result"]["ok"], true);
  EXPECT_EQ(call("grabber.projects.list", nullptr)["result"].size(), 1u);
}

// The guard is tested from a crawl whose start is on 127.0.0.1: the engine runs with the test
// allowance, under which only the start's own origin is let through and every other local address
// is refused as it would be from a public start.
class GrabberGuard : public Grabber {
 protected:
  // Set in the constructor, so that it is in the environment before any SetUp runs.
  GrabberGuard() { box_.set("ORVANE_TEST_GRABBER_SEED", "1"); }
};

TEST_F(GrabberGuard, NothingLocalIsFetchedBeyondTheStartOrigin) {
  // The name depends on the machine, so the test is skipped where /etc/hosts offers none that
  // fits.
  const auto name = loopback_name_from_hosts();
  if (!name) GTEST_SKIP() << "/etc/hosts maps no name but localhost to a loopback address";
  Nginx other("0", kHtml);
  // Within this loop `name` is a file's and hides the host name above. The targets exist, so a
  // fetch that got through would also show in the results.
  for (const char* name : {"page.html", "mapped.html", "named.html", "moved.html", "f.pdf", "robots.txt"}) {
    other.put(name, page({}));
  }
  const std::string port = std::to_string(other.port());
  Nginx site("0", std::string(kHtml) + " location = /redirect.html { return 302 http://127.0.0.1:" + port + "/moved.html; }");
  // Each foreign link tries another way in: a literal loopback address, a private network, an IPv4
  // address mapped into IPv6, a host name that leads to loopback for a page and for a file, and a
  // redirect from the allowed origin.
  site.put("index.html", page({
                             "<a href=\"http://127.0.0.1:" + port + "/page.html\">literal</a>",
                             "<a href=\"http://10.1.2.3/ten.html\">ten</a>",
                             "<a href=\"http://[::ffff:127.0.0.1]:" + port + "/mapped.html\">mapped</a>",
                             "<a href=\"http://" + *name + ":" + port + "/named.html\">named</a>",
                             "<a href=\"http://" + *name + ":" + port + "/f.pdf\">file by name</a>",
                             "<a href=\"redirect.html\">redirect</a>",
                             "<a href=\"own.pdf\">own</a>",
                         }));
  site.put("own.pdf", "own");
  auto params = config(site.url("/index.html"), parse(R"(["pdf"])"));
  // Without the domain filter only the guard can stop these links; with robots.txt respected, a
  // request for the other server's rules would show up too.
  params["same_domain"] = false;
  params["respect_robots"] = true;
  const auto results = run_to_end(params);
  EXPECT_EQ(results["pages"], 1);
  ASSERT_EQ(results["files"].size(), 1u) << results.dump();
  EXPECT_EQ(results["files"][0]["url"], site.url("/own.pdf"));
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_EQ(other.requests().size(), 0u) << other.requests().front().uri;
  // The redirect is on the start's own origin and may be asked for; the refusal falls on the hop
  // after it.
  EXPECT_TRUE(requested(site, "/redirect.html"));
}

// The same guard before any connection is opened: a server on 127.0.0.2 counts every connection
// made to it, and the engine resolves names through the tests' own DNS-over-HTTPS resolver, which
// answers "inside.orvane-test" with that address. Only redirects lead there, so that no name is
// looked up anywhere but in that resolver.
class GrabberGuardBeforeConnecting : public GrabberGuard {
 protected:
  // Members are built before the constructor's body runs, so the resolver already has its address
  // here.
  GrabberGuardBeforeConnecting() { box_.set("ORVANE_TEST_DOH_URL", resolver_.url()); }

  void SetUp() override {
    GrabberGuard::SetUp();
    ASSERT_EQ(call("settings.set", json::Value{{"values", {{"net.doh", "google"}}}})["result"]["ok"], true);
  }

  // Answers `path` (any method) with a redirect to `location`.
  void redirect(HttpServer& server, const std::string& path, const std::string& location) {
    // The location is captured by value, because the handler runs later, when the caller's string
    // may be gone.
    server.script(path, [location](const HttpServer::Request&) {
      HttpServer::Response r;
      r.status = 302;
      r.headers = {{"Location", location}};
      return r;
    });
  }

  DohResolver resolver_{{{"inside.orvane-test", {127, 0, 0, 2}}}};
};

TEST_F(GrabberGuardBeforeConnecting, NoHopOpensAConnectionToALocalAddress) {
  HttpServer inside(HttpServer::Tls::Off, "127.0.0.2");
  const std::string port = std::to_string(inside.port());
  const std::string by_address = "http://127.0.0.2:" + port;
  const std::string by_name = "http://inside.orvane-test:" + port;
  HttpServer site;
  redirect(site, "/robots.txt", by_address + "/robots.txt");
  redirect(site, "/start.html", by_address + "/index.html");
  redirect(site, "/to-address.html", by_address + "/page.html");
  redirect(site, "/to-name.html", by_name + "/page.html");
  redirect(site, "/to-address.pdf", by_address + "/f.pdf");
  redirect(site, "/to-name.pdf", by_name + "/f.pdf");
  site.serve("/index.html",
             page({R"(<a href="to-address.html">a</a> <a href="to-name.html">n</a>)",
                   R"(<a href="to-address.pdf">a</a> <a href="to-name.pdf">n</a>)"}),
             "text/html");

  struct Run {
    std::string start;
    std::vector<std::string> asked;  // the site's paths the run went through
  };
  // In the first run robots.txt and the start page themselves lead to the inner server, so nothing
  // follows. The second gets a real page and tries a page and a file, each by address and by name.
  const std::vector<Run> runs = {
      {"/start.html", {"/robots.txt", "/start.html"}},
      {"/index.html", {"/index.html", "/to-address.html", "/to-name.html", "/to-address.pdf", "/to-name.pdf"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.start);
    auto params = config(site.url(run.start), parse(R"(["pdf"])"));
    params["same_domain"] = false;
    params["respect_robots"] = true;
    run_to_end(params);
    for (const auto& path : run.asked) EXPECT_GE(site.hits(path), 1u) << path;
    // Connections are counted rather than requests, so one that was opened and closed without a
    // request would also fail.
    EXPECT_EQ(inside.connections(), 0u);
  }
  EXPECT_GE(resolver_.queries(), 1);  // the name was resolved: the guard, not the lookup, stopped it
}

}  // namespace
}  // namespace orvane::test
