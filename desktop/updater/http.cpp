/*
 * Downloads one address over HTTPS with libcurl and hands the body piece by piece to the caller's
 * sink, so the whole of it is never gathered here. The call blocks its thread until the transfer
 * ends. A single record on the stack links the download to its write callback, which counts bytes
 * and notes why it stopped. That note is read before libcurl's own result, which would only speak
 * of a failed write. A separate atomic flag lets another thread cancel.
 */
#include "desktop/updater/http.hpp"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace orvane::desktop::updater {

namespace {

std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Lives on fetch's stack for one transfer. The size stays at or below max_bytes, and the sink is
// borrowed, so it has to outlive the transfer. Each flag is set together with an error return that
// ends the transfer, so at most one is set.
struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t size = 0;
  bool over = false;
  bool wrong_status = false;
  bool sink_stopped = false;
  const std::function<bool(std::span<const std::uint8_t>)>* sink = nullptr;
};

// libcurl passes 1 as the unnamed size argument, so n alone is the number of bytes. Returning
// anything other than n stops the transfer.
std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t.wrong_status = true;
    return CURL_WRITEFUNC_ERROR;  // an error page is not worth reading
  }
  // Subtracting cannot wrap, as size never passes max_bytes, whereas adding n to size might. With
  // a cap of 100 and 90 bytes taken, a piece of 10 still fits and one of 11 is refused.
  if (n > t.max_bytes - t.size) {
    t.over = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.size += n;
  // The bytes belong to libcurl's buffer and are valid only during this call, so the sink has to
  // store or copy them at once.
  if (!(*t.sink)({reinterpret_cast<const std::uint8_t*>(data), n})) {
    t.sink_stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// A nonzero result makes libcurl abort; fetch then reports it through the general error text at
// its end.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// These deleters let each early return in fetch free the C objects.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Gives "404 Not Found" for a listed code and "599 <unknown status code>" for one without a
// phrase.
std::string status_text(long code) {
  auto phrase = reason_phrase(code);
  return fmt::format("{} {}", code, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string too_large_text(std::uint64_t max_bytes) {
  return fmt::format("the update is larger than {} bytes, the most the updater downloads", max_bytes);
}

std::expected<Fetched, std::string> fetch(const std::string& url, std::string_view accept, const HttpOptions& options,
                                          std::uint64_t max_bytes,
                                          const std::function<bool(std::span<const std::uint8_t>)>& sink) {
  static std::once_flag once;
  // The global setup has to run once before any handle is made, even when several threads fetch at
  // the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("the HTTP client could not start"));
  CURL* c = curl.get();
  // Zeroed so that an empty first character later tells that libcurl left no message of its own.
  char error[CURL_ERROR_SIZE] = {};
  Transfer t{.curl = c, .max_bytes = max_bytes, .sink = &sink};
  // libcurl keeps the pointer to this list without copying it, so the list has to live until the
  // transfer is done.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are held to the same scheme: one that leads to plain http fails instead of being
  // followed.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not go well with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  // Ends a transfer that stays below one byte per second for the given time. No limit is set on
  // the total time, so a slow download that keeps moving may finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.low_speed_time_s);
  // A declared length over the cap is refused before the body comes.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (options.cancel) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    // The cast is there because the option takes a non-const pointer; on_progress only loads the
    // flag.
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options.cancel));
    // Progress calls are off by default, and without this line the cancel flag would not be looked
    // at.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A status outside 2xx is a result, not an error. If such a reply has no body, on_body does not
  // run and the last return carries the status instead, so callers must check it in either case.
  if (t.wrong_status) return Fetched{.status = status};
  // Two routes lead to the same message: a declared length refused by libcurl, and a body that
  // on_body found too long while it arrived.
  if (t.over || code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large_text(max_bytes));
  if (t.sink_stopped) return std::unexpected(std::string("the update could not be stored"));
  if (code != CURLE_OK) return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(code)));
  return Fetched{.status = status, .size = t.size};
}

}  // namespace orvane::desktop::updater
