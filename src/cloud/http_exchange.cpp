/*
 * Performs one blocking HTTP request on a fresh libcurl handle and returns the status with the
 * body, or throws. Header lines, time-outs, the body's receiver and the method are set on the
 * handle before the transfer runs. The C callbacks collect the body in a string or pass each chunk
 * to the request's receiver. Afterwards an exception from the receiver takes precedence over
 * curl's own error, which is sorted into a failure stage while the handle still holds the
 * transfer's details.
 */
#include "cloud/http_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "store/base/text.h"

namespace korv::cloud {

namespace {

// curl_global_init is not thread-safe; every request goes through here first.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// A receiver that throws stops the transfer; the exception is kept for the caller.
struct StreamTarget {
  const std::function<void(std::string_view)>* receive;
  std::exception_ptr failure;
};

std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto* stream = static_cast<StreamTarget*>(target);
  try {
    (*stream->receive)(std::string_view(data, size * count));
  } catch (...) {
    // An exception must not unwind through libcurl's C frames, so it is parked here. Returning 0
    // for a non-empty chunk makes curl abort with a write error.
    stream->failure = std::current_exception();
    return 0;
  }
  return size * count;
}

// Must be called after the transfer and before the handle is cleaned up, as status and connect
// time are read from it. Both stay 0 when that point was never reached.
HttpFailureStage failure_stage(CURLcode code, CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connected_after = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_after);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out before the connection stood is a connection that could not be made.
      return connected_after > 0 ? HttpFailureStage::timeout : HttpFailureStage::connect;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      // Before the status line the request itself never got through; after it the answer broke.
      return status > 0 ? HttpFailureStage::read : HttpFailureStage::connect;
    default:
      // Covers unresolved hosts, refused connections, TLS failures and errors while sending.
      return HttpFailureStage::connect;
  }
}

}  // namespace

// Only the first match is replaced. It keeps its place in the order but takes the new spelling of
// the name.
void set_http_header(HttpHeaders& headers, const std::string& name, std::string value) {
  const auto lower = text::to_lower_ascii(name);
  for (auto& [present, present_value] : headers) {
    if (text::to_lower_ascii(present) == lower) {
      present = name;
      present_value = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

HttpExchangeAnswer perform_http_exchange(const HttpExchangeRequest& request) {
  ensure_curl_initialised();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpExchangeFailure(HttpFailureStage::connect, "curl_easy_init failed");
  CURL* e = easy.get();

  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's spelling of a header sent with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw_list = curl_slist_append(raw_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies (the cloud's image requests).
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> header_list(raw_list);

  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this, curl may use signals for time-outs while resolving names, which is unsafe in a
  // process with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (request.timeout_bounds_stalls) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Fewer than 1 byte per second for this many seconds ends the transfer: 15000 ms gives 15. A
    // time-out of 500 ms divides to 0, which would switch the check off, so it is raised to 1.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(request.timeout.count() / 1000)));
  } else {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  if (!request.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str());
  StreamTarget stream{&request.on_body, nullptr};
  if (request.on_body) {
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &stream_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &stream);
  } else {
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  if (request.method == "GET" && !request.has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // HEAD needs its own option: with a mere custom method name curl would wait for a body that
    // never comes. A body set on the request is not sent.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // The custom name replaces only the verb. A PUT with a body is thus sent through curl's POST
    // path, and a DELETE without one through its GET path.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.has_body || request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // curl doesn't copy these bytes; they stay valid because `request` outlives the transfer.
      // The explicit size lets the body contain NUL bytes, and a POST without a body sends length
      // 0.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  const CURLcode code = curl_easy_perform(e);
  // Checked before the result code, or the caller would get curl's write error in place of the
  // receiver's own exception.
  if (stream.failure) std::rethrow_exception(stream.failure);
  if (code != CURLE_OK) {
    throw HttpExchangeFailure(failure_stage(code, e), error_text[0] ? error_text : curl_easy_strerror(code));
  }
  HttpExchangeAnswer answer;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  // Stays empty when `on_body` received the chunks.
  answer.body = std::move(body);
  return answer;
}

}  // namespace korv::cloud
