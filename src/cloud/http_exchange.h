#pragma once
// One HTTP request and its whole answer over libcurl: the single transport of the vendor cloud
// client and of the chat-completions providers. It never follows a redirect, speaks only http
// and https, and tells its callers which stage failed, since each maps the stages to its own
// operator messages.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korv::cloud {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpExchangeRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order; an empty value sends the header empty.
  HttpHeaders headers;
  std::string body;
  bool has_body = false;
  std::chrono::milliseconds timeout{15000};
  // Downloads: the time-out bounds the connection and every stall of the answer instead of the
  // whole exchange, and the body goes to `on_body` as it arrives instead of into the answer.
  bool timeout_bounds_stalls = false;
  std::function<void(std::string_view chunk)> on_body;
  // Trust this certificate file (PEM) instead of the system's; tests only.
  std::string ca_file;
};

struct HttpExchangeAnswer {
  long status = 0;
  std::string body;
};

// Where a request failed before an answer was complete.
enum class HttpFailureStage {
  connect,  // no connection (refused, unresolvable, TLS refused), or the request could not be sent
  timeout,  // the time-out passed after the connection was made
  read,     // the connection broke while the answer was being read
};

class HttpExchangeFailure : public std::runtime_error {
 public:
  HttpExchangeFailure(HttpFailureStage stage, const std::string& what) : std::runtime_error(what), stage_(stage) {}
  HttpFailureStage stage() const { return stage_; }

 private:
  HttpFailureStage stage_;
};

// Blocks until the whole answer has arrived; any status is an answer. Safe from several threads.
HttpExchangeAnswer perform_http_exchange(const HttpExchangeRequest& request);

// Replaces the header of the same name (case-insensitive) or adds it at the end.
void set_http_header(HttpHeaders& headers, const std::string& name, std::string value);

}  // namespace korv::cloud
