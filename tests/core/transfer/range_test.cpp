// Range requests and their checks, Retry-After, and the mirror opener's rotation and drop rules.

#include <gtest/gtest.h>

#include "core/transfer/http_source.hpp"
#include "tests/core/transfer/fixture.hpp"
#include "tests/support/http_server.hpp"

namespace orvane::test {
namespace {

using core::ProbeResult;
using core::transfer::ByteRange;
using core::transfer::ContentRange;
using core::transfer::HttpAuth;
using core::transfer::HttpSource;
using core::transfer::MirrorOpener;
using Request = HttpServer::Request;
using Response = HttpServer::Response;
using ResponseHeaders = std::vector<core::net::Header>;
using std::chrono::seconds;

// Checks the two header parsers as plain functions through tables, then runs HttpSource and
// MirrorOpener against local HttpServer instances. SourceTest holds the io_context, client and
// timers, and its fetch reads an opener to the end, giving the body or the error. MirrorTest
// builds on it with one server per source and reads the per-server hit counts to see which source
// was asked. An opener keeps state between fetches, such as its place in the rotation, dropped
// sources and untaken delays, so the order of calls inside a test is part of what it checks. Date
// cases are measured from the instant below.
constexpr std::int64_t kNow = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC, RecordingTimers' time

TEST(ContentRangeTest, Table) {
  struct Case {
    std::string value;
    std::optional<ContentRange> parsed;
  };
  // Only the start and the total are kept; the end is dropped, so "bytes 5/10" parses without one.
  // Spaces and a leading plus are accepted, but the unit must be lower-case "bytes" followed by a
  // space. A total that is not a number leaves the total empty and keeps the start, while a bad
  // start rejects the whole value. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // number holds.
  const std::vector<Case> cases = {
      {"bytes 0-99/6000", ContentRange{0, 6000}},
      {"bytes 100-199/*", ContentRange{100, std::nullopt}},
      {"bytes +5-9/+10", ContentRange{5, 10}},
      {"bytes  7 - 9 / 10 ", ContentRange{7, 10}},
      {"bytes 5/10", ContentRange{5, 10}},
      {"bytes 0-99/abc", ContentRange{0, std::nullopt}},
      {"Bytes 0-99/6000", std::nullopt},
      {"bytes=0-99/6000", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"bytes -1-99/6000", std::nullopt},
      {"bytes 18446744073709551616-1/2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::transfer::parse_content_range({{"Content-Range", c.value}}), c.parsed) << c.value;
  }
  // A missing header gives the same result as a malformed one, so a caller has one case to handle.
  EXPECT_EQ(core::transfer::parse_content_range({}), std::nullopt);
}

TEST(RetryAfterTest, Table) {
  struct Case {
    std::string value;
    std::optional<seconds> delay;
  };
  // Delays are capped at 300 seconds, so 600 becomes 300. 2^64-1 still parses and is capped, while
  // 2^64 overflows and gives nothing. A date becomes its distance from kNow: 22:13:50 less
  // 22:13:20 is 30 seconds, and a past date gives 0, not a negative delay. Zones are applied
  // first: 23:14:00 +0100 and 17:14 EST are both 22:14:00 UTC, 40 seconds ahead. A day name may be
  // left out, but a wrong one rejects the date.
  const std::vector<Case> cases = {
      {"120", seconds(120)},
      {"+5", seconds(5)},
      {" 7 ", seconds(7)},
      {"600", seconds(300)},
      {"18446744073709551615", seconds(300)},
      {"0", seconds(0)},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:50 GMT", seconds(30)},
      {"Tue, 14 Nov 2023 22:23:20 GMT", seconds(300)},  // ten minutes ahead
      {"14 Nov 2023 22:14:00 +0000", seconds(40)},      // no day name
      {"Tue, 14 Nov 2023 23:14:00 +0100", seconds(40)},
      {"Tue, 14 Nov 2023 17:14 EST", seconds(40)},      // no seconds, an old zone name
      {"Tue, 14 Nov 2023 22:13:20 GMT", seconds(0)},
      {"Mon, 13 Nov 2023 22:00:00 GMT", seconds(0)},    // in the past
      {"Tuesday, 14-Nov-23 22:13:50 GMT", std::nullopt},  // RFC 850
      {"Tue Nov 14 22:13:50 2023", std::nullopt},         // asctime
      {"Wed, 14 Nov 2023 22:13:50 GMT", std::nullopt},    // wrong day name
      {"Tue, 31 Nov 2023 22:13:50 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:50", std::nullopt},        // no zone
      {"Tue, 14 Nov 2023 22:13:50 GMT junk", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::transfer::retry_after_delay({{"Retry-After", c.value}}, kNow), c.delay) << "'" << c.value << "'";
  }
  EXPECT_EQ(core::transfer::retry_after_delay({}, kNow), std::nullopt);
  // A digit followed by a byte outside ASCII must reject the whole value, not be read as 1.
  EXPECT_EQ(core::transfer::retry_after_delay({{"Retry-After", "1\x80"}}, kNow), std::nullopt);
}

TEST(RangeRequestTest, HeadersOfARangeAndOfAPlainOpening) {
  const core::HeaderMap headers{{"Cookie", "c=1"}};
  // Both ends of a ByteRange are inclusive, so 0 to 2097151 asks for 2097152 bytes, which is 2
  // MiB.
  const auto ranged = core::transfer::build_range_request("http://h/f", headers, ByteRange{0, 2097151});
  // The vectors are compared in order: the caller's headers first, then the two added ones.
  // "identity" asks for the bytes unencoded, so offsets in the range are offsets in the file
  // itself.
  const std::vector<core::net::Header> expected = {
      {"Cookie", "c=1"}, {"Accept-Encoding", "identity"}, {"Range", "bytes=0-2097151"}};
  EXPECT_EQ(ranged.headers, expected);
  const auto plain = core::transfer::build_range_request("http://h/f", headers, std::nullopt);
  // The two are Cookie and Accept-Encoding; without a range no Range header is added.
  EXPECT_EQ(plain.headers.size(), 2u);
}

class SourceTest : public ::testing::Test {
 protected:
  // Takes the facts by value, so setting final_url does not touch the caller's copy, which a table
  // or loop may use again. The HttpAuth gets no login.
  std::shared_ptr<HttpSource> source(const std::string& url, ProbeResult facts = {}) {
    facts.final_url = url;
    return std::make_shared<HttpSource>(client_, std::move(facts), core::HeaderMap{},
                                        std::make_shared<HttpAuth>(std::nullopt, url), timers_);
  }

  // Without a range this is a plain opening; otherwise start and end are passed on with the end
  // still inclusive.
  proto::Result<std::string> fetch(core::transfer::RangeOpener& opener, std::optional<ByteRange> range) {
    if (!range) return read_through(io_, opener, std::nullopt);
    return read_through(io_, opener, std::make_pair(range->start, range->end));
  }

  boost::asio::io_context io_;
  core::net::SharedHttpClient client_ = make_client(std::chrono::milliseconds(500));
  std::shared_ptr<RecordingTimers> timers_ = std::make_shared<RecordingTimers>();
};

TEST_F(SourceTest, AnswerChecksTable) {
  const std::string file = fixture_bytes(0, 6000);
  struct Case {
    std::string name;
    std::function<Response(const Request&)> answer;
    ProbeResult facts;
    std::optional<ByteRange> range;
    std::string code;  // empty: accepted, and the body is the asked bytes
  };
  // The returned handler outlives this call, so it copies content_range and status; file lives for
  // the whole test and is held by reference. The body is the first 100 bytes whatever was asked,
  // so only the status and the header differ between cases.
  auto with_range = [&](std::string content_range, int status = 206) {
    return [&file, content_range, status](const Request&) {
      Response r;
      r.status = status;
      // An empty string stands for leaving the header out, not for sending an empty one.
      if (!content_range.empty()) r.headers.emplace_back("Content-Range", content_range);
      r.body = file.substr(0, 100);
      return r;
    };
  };
  auto file_with = [&](ResponseHeaders extra) {
    return [&file, extra](const Request& req) {
      auto r = HttpServer::file_reply(req, file);
      for (const auto& h : extra) {
        // The file reply's own Content-Type is removed first, so that the answer carries one value
        // and not two. Other headers are simply added.
        if (h.name == "Content-Type") std::erase_if(r.headers, [](const auto& old) { return old.first == "Content-Type"; });
        r.headers.emplace_back(h.name, h.value);
      }
      return r;
    };
  };
  ProbeResult sized;
  sized.size = 6000;
  ProbeResult pdf = sized;
  pdf.mime = "application/pdf";
  ProbeResult html = sized;
  html.mime = "text/html";
  ProbeResult tagged = sized;
  tagged.etag = "\"v1\"";
  // The cases pin which check rejects what. A 200, an unusable Content-Range or a wrong start
  // means the range was ignored. A total or ETag that differs from the probed facts means the file
  // changed, and a stated total also fails when the probe had no size. HTML counts as an expired
  // link only if the probe saw another type. The weak W/ form of a tag does not match the strong
  // one. A 200 is accepted for a plain opening because no range was asked.
  const std::vector<Case> cases = {
      {"range served", file_with({}), sized, ByteRange{0, 99}, ""},
      {"range served from an offset", file_with({}), sized, ByteRange{5000, 5999}, ""},
      {"whole file for a range", [&](const Request&) { Response r; r.body = file; return r; }, sized,
       ByteRange{0, 99}, "range_ignored"},
      {"one byte later than asked", with_range("bytes 1-100/6000"), sized, ByteRange{0, 99}, "range_ignored"},
      {"206 without content-range", with_range(""), sized, ByteRange{0, 99}, "range_ignored"},
      {"capitalised unit", with_range("Bytes 0-99/6000"), sized, ByteRange{0, 99}, "range_ignored"},
      {"open total", with_range("bytes 0-99/*"), sized, ByteRange{0, 99}, ""},
      {"other total", with_range("bytes 0-99/5000"), sized, ByteRange{0, 99}, "changed_on_server"},
      {"total where none was probed", with_range("bytes 0-99/5000"), ProbeResult{}, ByteRange{0, 99},
       "changed_on_server"},
      {"web page for a file", file_with({{"Content-Type", "text/html; charset=utf-8"}}), pdf, ByteRange{0, 99},
       "link_expired"},
      {"web page for a web page", file_with({{"Content-Type", "text/html; charset=utf-8"}}), html, ByteRange{0, 99},
       ""},
      {"same etag", file_with({{"ETag", "\"v1\""}}), tagged, ByteRange{0, 99}, ""},
      {"other etag", file_with({{"ETag", "\"v2\""}}), tagged, ByteRange{0, 99}, "changed_on_server"},
      {"weak form of the etag", file_with({{"ETag", "W/\"v1\""}}), tagged, ByteRange{0, 99}, "changed_on_server"},
      {"plain opening takes a 200", [&](const Request&) { Response r; r.body = file; return r; }, sized,
       std::nullopt, ""},
      {"gone", [](const Request&) { Response r; r.status = 410; return r; }, sized, ByteRange{0, 99}, "http_410"},
      {"unfollowed redirect", [](const Request&) { Response r; r.status = 304; return r; }, sized, ByteRange{0, 99},
       "http_304"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps the request list below limited to this case.
    HttpServer server;
    server.script("/f", c.answer);
    auto src = source(server.url("/f"), c.facts);
    auto body = fetch(*src, c.range);
    if (c.code.empty()) {
      ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().display();
      // The end is inclusive, hence the plus one: 5000 to 5999 gives 5999 - 5000 + 1 = 1000 bytes.
      const auto expected = c.range ? file.substr(c.range->start, c.range->end - c.range->start + 1) : file;
      EXPECT_EQ(*body, expected) << c.name;
    } else {
      ASSERT_FALSE(body.has_value()) << c.name;
      EXPECT_EQ(body.error().code(), c.code) << c.name;
    }
    const auto sent = server.requests("/f");
    // One request even when the answer is rejected: the source reports the failure and leaves
    // retrying to its caller. The assert also guards the sent[0] reads that follow.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].header("Range").has_value(), c.range.has_value()) << c.name;
    EXPECT_EQ(sent[0].header("Accept-Encoding"), "identity") << c.name;
    // Even with a known ETag no If-Range is sent, so a changed file is noticed by comparing the
    // answer with the facts.
    EXPECT_FALSE(sent[0].header("If-Range")) << c.name;
  }
}

TEST_F(SourceTest, ABodyCutShortOrStalledFailsWhileReading) {
  HttpServer server;
  const std::string file = fixture_bytes(0, 4000);
  server.script("/cut", [&](const Request& req) {
    auto r = HttpServer::file_reply(req, file);
    // The status and headers are those of a good range reply, so the opening checks pass and the
    // failure comes from the body, which ends after 1000 of 4000 bytes.
    r.cut_after = 1000;
    return r;
  });
  server.script("/stall", [&](const Request& req) {
    auto r = HttpServer::file_reply(req, file);
    r.cut_after = 10;
    r.stall = true;
    return r;
  });
  ProbeResult facts;
  facts.size = 4000;
  for (const std::string path : {"/cut", "/stall"}) {
    // The temporary source lives until the end of the full expression, so it outlasts the blocking
    // fetch.
    auto body = fetch(*source(server.url(path), facts), ByteRange{0, 3999});
    ASSERT_FALSE(body.has_value()) << path;
    EXPECT_EQ(body.error().kind(), proto::ErrorKind::Http) << path;
    // Transient marks the failure as one worth another try, unlike the rejections in the table
    // above.
    EXPECT_TRUE(body.error().is_transient()) << path;
  }
  // The time-out code is pinned for the stalled body alone; for the cut one only the kind and the
  // transient flag are fixed.
  EXPECT_EQ(fetch(*source(server.url("/stall"), facts), ByteRange{0, 3999}).error().code(), "timeout");
}

TEST_F(SourceTest, RetryAfterIsKeptPerAddressAndTakenOnce) {
  HttpServer server;
  std::vector<Response> answers;
  std::mutex mu;
  server.script("/f", [&](const Request&) {
    // Reading the front and erasing it must be one step, or two requests handled at once could get
    // the same answer.
    std::lock_guard lock(mu);
    auto r = answers.front();
    answers.erase(answers.begin());
    return r;
  });
  auto busy = [](int status, std::optional<std::string> retry_after) {
    Response r;
    r.status = status;
    if (retry_after) r.headers.emplace_back("Retry-After", *retry_after);
    return r;
  };
  // Each fetch below uses up one entry, five in all. Another fetch needs another entry, because
  // front() on an empty vector is undefined.
  answers = {busy(503, "10"), busy(503, "20"), busy(429, std::nullopt), busy(429, "3600"),
             busy(503, "Tue, 14 Nov 2023 22:13:50 GMT")};
  // One source serves all the fetches, so a delay left over from one answer would show up after
  // the next.
  auto src = source(server.url("/f"));

  EXPECT_EQ(fetch(*src, ByteRange{0, 9}).error().code(), "http_503");
  EXPECT_EQ(src->take_retry_after(), seconds(10));
  EXPECT_EQ(src->take_retry_after(), std::nullopt);  // taken once

  EXPECT_EQ(fetch(*src, ByteRange{0, 9}).error().code(), "http_503");
  // The 20 seconds of the second 503 were not taken. This answer has no Retry-After, and it must
  // wipe them so that an old delay is not applied to a newer failure.
  EXPECT_EQ(fetch(*src, ByteRange{0, 9}).error().code(), "http_429");  // clears the 503's delay
  EXPECT_EQ(src->take_retry_after(), std::nullopt);

  EXPECT_EQ(fetch(*src, ByteRange{0, 9}).error().code(), "http_429");
  // 3600 is cut to the 300-second cap here too.
  EXPECT_EQ(src->take_retry_after(), seconds(300));
  EXPECT_EQ(fetch(*src, ByteRange{0, 9}).error().code(), "http_503");
  // The date is measured against the timers' clock, 22:13:20, which makes 30 seconds.
  EXPECT_EQ(src->take_retry_after(), seconds(30));
}

class MirrorTest : public SourceTest {
 protected:
  // Three servers on three hosts, each answering with `answer(i)`.
  void start(std::function<Response(int, const Request&)> answer, int count = 3) {
    for (int i = 0; i < count; ++i) {
      servers_.push_back(std::make_unique<HttpServer>(HttpServer::Tls::Off, "127.0.0." + std::to_string(i + 1)));
      // The answer function and the index are copied into the handler, since both are gone when
      // start returns while the servers go on answering.
      servers_.back()->script("/f", [answer, i](const Request& req) { return answer(i, req); });
    }
    std::vector<std::shared_ptr<HttpSource>> sources;
    ProbeResult facts;
    facts.size = file_.size();
    // Sources are added in server order, so entry i of hits() belongs to source i.
    for (const auto& s : servers_) sources.push_back(source(s->url("/f"), facts));
    opener_ = std::make_unique<MirrorOpener>(std::move(sources));
  }
  std::vector<std::size_t> hits() const {
    std::vector<std::size_t> out;
    for (const auto& s : servers_) out.push_back(s->hits("/f"));
    return out;
  }

  std::string file_ = fixture_bytes(0, 1000);
  std::vector<std::unique_ptr<HttpServer>> servers_;
  // Declared after the servers, so it is destroyed before them.
  std::unique_ptr<MirrorOpener> opener_;
};

TEST_F(MirrorTest, RequestsTakeTheSourcesInTurn) {
  start([this](int, const Request& req) { return HttpServer::file_reply(req, file_); });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fetch(*opener_, ByteRange{0, 9}).has_value());
  // Four requests go to 0, 1, 2 and then 0 again.
  EXPECT_EQ(hits(), (std::vector<std::size_t>{2, 1, 1}));
}

TEST_F(MirrorTest, ASourceThatLostTheFileIsDroppedAndSkipped) {
  // The log capture is shared between tests, so earlier lines must go before any are counted.
  LogCapture::instance().clear();
  start([this](int i, const Request& req) {
    if (i == 1) return Response{404, {}, {}, {}, false, false};
    return HttpServer::file_reply(req, file_);
  });
  ASSERT_TRUE(fetch(*opener_, ByteRange{0, 9}).has_value());  // source 0
  ASSERT_TRUE(fetch(*opener_, ByteRange{0, 9}).has_value());  // source 1 fails, 2 answers
  const auto dropped = LogCapture::instance().with_message("mirror dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].fields.at("mirror"), servers_[1]->url("/f"));
  EXPECT_EQ(dropped[0].fields.at("error"), "server returned HTTP 404");
  EXPECT_EQ(dropped[0].target, "orvane_core::download");
  // Four more calls would come round to source 1 again if it were still in the rotation.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fetch(*opener_, ByteRange{0, 9}).has_value());
  EXPECT_EQ(hits()[1], 1u);  // never asked again
}

TEST_F(MirrorTest, TheLastSourceIsNeverDropped) {
  LogCapture::instance().clear();
  start([](int, const Request&) { return Response{404, {}, {}, {}, false, false}; }, 2);
  // The first call drops one source after its 404 and keeps the other although it fails the same
  // way. Later calls therefore still return the server's own error instead of running out of
  // sources.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(*opener_, ByteRange{0, 9}).error().code(), "http_404");
  EXPECT_EQ(LogCapture::instance().with_message("mirror dropped").size(), 1u);
  const auto h = hits();
  EXPECT_EQ(h[0] + h[1], 4u);  // 2 on the first call, then only the survivor
}

TEST_F(MirrorTest, FailuresThatDoNotDisqualifyMoveOnWithoutDropping) {
  LogCapture::instance().clear();
  // Atomic because the server handlers read it while the test body changes it.
  std::atomic<bool> broken{true};
  start([&](int i, const Request& req) {
    if (i == 0 && broken) {
      auto r = HttpServer::file_reply(req, file_);
      r.hang = true;  // a time-out
      return r;
    }
    if (i == 1 && broken) return Response{503, {}, {}, {}, false, false};
    return HttpServer::file_reply(req, file_);
  });
  auto body = fetch(*opener_, ByteRange{0, 9});  // 0 times out, 1 is busy, 2 answers
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(LogCapture::instance().with_message("mirror dropped").size(), 0u);
  // Cleared before the hanging request is released, so that requests from here on get the file.
  broken = false;
  servers_[0]->release_stalls();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(*opener_, ByteRange{0, 9}).has_value());
  // The first call reached all three servers once. The next three calls add one each, which shows
  // that the time-out and the 503 cost neither source its place.
  EXPECT_EQ(hits(), (std::vector<std::size_t>{2, 2, 2}));
}

TEST_F(MirrorTest, WithOneSourceLeftItsAnswerReachesTheCaller) {
  // The third server answers 410 and not 404, so the code shows whose answer came back.
  start([](int i, const Request&) { return Response{i == 2 ? 410 : 404, {}, {}, {}, false, false}; });
  EXPECT_EQ(fetch(*opener_, ByteRange{0, 9}).error().code(), "http_410");  // drops 0 and 1
  const auto body = fetch(*opener_, ByteRange{0, 9});
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().display(), "server returned HTTP 410");
  // Sources 0 and 1 are asked once each before being dropped; source 2 answers both calls.
  EXPECT_EQ(hits(), (std::vector<std::size_t>{1, 1, 2}));
}

TEST_F(MirrorTest, RetryAfterComesFromTheFirstSourceThatHasOne) {
  start([](int i, const Request&) {
    Response r;
    r.status = 503;
    r.headers.emplace_back("Retry-After", std::to_string(10 * (i + 1)));
    return r;
  });
  // A 503 moves on without dropping, so this one fetch visits all three servers and leaves a delay
  // of 10, 20 and 30 seconds with them.
  EXPECT_EQ(fetch(*opener_, ByteRange{0, 9}).error().code(), "http_503");
  // Each take clears only the source it came from, so the next take finds the following one. After
  // three takes nothing is left.
  EXPECT_EQ(opener_->take_retry_after(), seconds(10));
  EXPECT_EQ(opener_->take_retry_after(), seconds(20));
  EXPECT_EQ(opener_->take_retry_after(), seconds(30));
  EXPECT_EQ(opener_->take_retry_after(), std::nullopt);
}

}  // namespace
}  // namespace orvane::test
