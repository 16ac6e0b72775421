/*
 * Builds HTTP/1.1 answers of three sorts: empty, plain text and dumped JSON, each with its length
 * header already set when the caller gets it.
 */
#include "daemon/rest/http.hpp"

#include <boost/beast/http/field.hpp>

namespace orvane::daemon::rest {

Response empty_response(http::status status) {
  Response res{status, 11};
  res.content_length(0);
  return res;
}

Response text_response(http::status status, std::string text) {
  Response res{status, 11};
  res.set(http::field::content_type, kPlainTextType);
  res.body() = std::move(text);
  // Works out Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  return res;
}

Response json_response(http::status status, const json::Value& body) {
  Response res{status, 11};
  res.set(http::field::content_type, kJsonType);
  res.body() = json::dump(body);
  res.prepare_payload();
  return res;
}

}  // namespace orvane::daemon::rest
