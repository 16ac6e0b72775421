#pragma once
// A request to the local listener as the fuzz input holds it, read by Beast's parser with the
// listener's limits; none when the input is not one whole request.

#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "daemon/rest/http.hpp"

namespace orvane::fuzz {

inline std::optional<daemon::rest::Request> listener_request(std::string_view in) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(daemon::rest::kBodyLimit);
  parser.header_limit(64 * 1024);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.release();
}

}  // namespace orvane::fuzz
