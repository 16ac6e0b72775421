#include "core/net/curl_error.hpp"

#include <string>

namespace orvane::core::net {

proto::HttpFailure failure_class(CURLcode code) {
  using proto::HttpFailure;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Timeout;
    // The request never reached the server: name resolution (DNS over HTTPS too), TCP, TLS
    // handshake, the proxy's handshake.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
      return HttpFailure::Connect;
    case CURLE_SEND_ERROR:
      return HttpFailure::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return HttpFailure::Body;
    // Building the request, redirects, certificates, decoding: another attempt gives the same.
    default:
      return HttpFailure::Other;
  }
}

proto::EngineError error_from_curl(CURLcode code, std::string_view detail) {
  std::string text(detail);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A detail of only a line break says nothing: the code's own text does.
  if (text.empty()) text = curl_easy_strerror(code);
  return proto::EngineError::http(std::move(text), failure_class(code));
}

}  // namespace orvane::core::net
