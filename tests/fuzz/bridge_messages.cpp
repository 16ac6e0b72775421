// A browser's byte stream on the bridge's standard input, read as the bridge reads it: frames of at
// most 1 MiB, each body parsed strictly, its request id taken out and the message decoded; every
// answer that comes at once must be a reply the browser can read. The addresses, hosts and names of
// decoded messages go through the bridge's own checks.

#include <algorithm>
#include <string>
#include <variant>

#include "nmh/checks.hpp"
#include "nmh/envelope.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

namespace nmh = orvane::nmh;

void check_reply(const orvane::json::Value& reply) {
  const std::string text = nmh::reply_text(reply);
  ORVANE_FUZZ_REQUIRE(text.size() <= nmh::kMaxMessageBytes);
  const auto back = orvane::json::parse(text);
  ORVANE_FUZZ_REQUIRE(back && (*back)["ok"] == false && (*back)["error"].is_string());
}

void check_fields(const nmh::Msg& msg) {
  if (const auto* add = std::get_if<nmh::AddDownload>(&msg)) {
    if (nmh::check_url(add->url)) ORVANE_FUZZ_REQUIRE(add->url.size() <= 8192 && add->url.find("://") != std::string::npos);
    const std::string name = add->filename.value_or(nmh::name_from_url(add->url));
    orvane::proto::Download earlier;
    earlier.filename = add->url;
    earlier.state = orvane::proto::DownloadState::LinkExpired;
    earlier.size = add->size;
    (void)nmh::relink_matches(earlier, add->size.value_or(0), name);
    if (add->proxy) (void)nmh::proxy_ok(*add->proxy);
  } else if (const auto* blocked = std::get_if<nmh::SetSiteBlocked>(&msg)) {
    if (auto host = nmh::normalise_host(blocked->host)) {
      ORVANE_FUZZ_REQUIRE(!host->empty() && host->size() <= 253 && nmh::normalise_host(*host) == host);
    }
  } else if (const auto* media = std::get_if<nmh::ReportMedia>(&msg)) {
    if (media->title) ORVANE_FUZZ_REQUIRE(nmh::first_chars(*media->title, 300).size() <= media->title->size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream = orvane::fuzz::text(data, size);
  std::size_t at = 0;
  // Input in pieces of uneven sizes, as a pipe hands it out.
  const nmh::ReadSome read = [&](char* out, std::size_t room) {
    const std::size_t n = std::min({room, stream.size() - at, std::size_t{1} + (at % 7)});
    std::copy_n(stream.data() + at, n, out);
    at += n;
    return n;
  };
  for (;;) {
    const nmh::FrameIn frame = nmh::read_frame(read);
    if (frame.kind == nmh::FrameIn::Kind::End) break;
    if (frame.kind == nmh::FrameIn::Kind::TooLarge) continue;
    ORVANE_FUZZ_REQUIRE(frame.body.size() <= nmh::kMaxMessageBytes);
    auto request = nmh::read_request(frame.body);
    if (const auto* reply = std::get_if<orvane::json::Value>(&request)) {
      check_reply(*reply);
      continue;
    }
    check_fields(std::get<nmh::Request>(request).msg);
  }
  return 0;
}
