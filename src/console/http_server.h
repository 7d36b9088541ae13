#pragma once
// The console's HTTP/1.1 server (Boost.Beast over Asio; only http_server.cpp includes them): an
// acceptor and a few I/O threads that read and write every connection without blocking, and a
// bounded pool of handler threads on which the application's checks and routes run, so that a
// slow store call never holds back reading or writing other connections, and an idle keep-alive
// connection costs a socket and a buffer, not a thread.
//
// Per request: the header block is read on an I/O thread (limits and framing checked there),
// `admit` decides on that thread what happens next, and the application's `handle` runs on the
// pool with the body read whole (up to the admitted limit, read without holding a pool thread) or
// with a stream of it. Every refusal of the transport is answered {"detail": ...}.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/http.h"

namespace korv::console {

struct ServerLimits {
  std::size_t header_bytes = 16 * 1024;
  // A connection silent this long before a request begins is closed without an answer.
  std::chrono::milliseconds idle_timeout{5000};
  // A header block that has begun must be complete within this, else 408.
  std::chrono::milliseconds header_timeout{10000};
  // A body may pause this long at most, and must arrive at `min_body_bytes_per_second` on
  // average once this grace has passed; else 408 and the connection is closed.
  std::chrono::milliseconds body_stall_timeout{10000};
  std::uint64_t min_body_bytes_per_second = 32 * 1024;
  // One write to a client that does not read.
  std::chrono::milliseconds write_timeout{30000};
  int io_threads = 2;
  int handler_threads = 16;
};

// The request as the header block announced it.
struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query, not decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> peer_address;
  std::optional<std::uint64_t> content_length;  // absent for a chunked body
  bool chunked = false;

  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
  // Case-insensitive; the first occurrence.
  std::optional<std::string> header(std::string_view name) const;
  // The target's path, not decoded.
  std::string_view raw_path() const;
};

// What follows a request's header, decided on the I/O thread (so it must not block).
struct Admission {
  enum class Next {
    answer,      // `answer` is the reply; the body is not read
    read_body,   // the body is read whole (at most `body_limit` bytes, else 413), then `handle`
    stream_body  // `handle` runs at once and reads the body as it arrives through a BodyStream
  };
  Next next = Next::read_body;
  std::size_t body_limit = 0;
  // For Next::read_body: run `check` on the pool first (a check that needs the store), and
  // answer its refusal, if any, before the body is read.
  bool check_first = false;
  Response answer;
  // Why the request was refused (logged with the peer, method and path), when `answer` refuses.
  std::string refusal_reason;
};

// A request body read on a handler thread as it arrives.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body; empty once the body has been read whole. Throws HttpError
  // (408 for a client too slow, 400 for a malformed body) or BodyStreamClosed when the client
  // has gone; after a throw the connection is closed.
  virtual std::string_view read() = 0;
};

class BodyStreamClosed : public std::runtime_error {
 public:
  BodyStreamClosed() : std::runtime_error("the client closed the connection") {}
};

class HttpApplication {
 public:
  virtual ~HttpApplication() = default;
  // On an I/O thread once the header block has been read; must not block.
  virtual Admission admit(const RequestHead& head) = 0;
  // On the pool, when `admit` asked for it: the answer of a refusal, or nothing to go on.
  virtual std::optional<std::pair<Response, std::string>> check(const RequestHead& head) = 0;
  // On the pool: fills `answer`. `body` is the body read whole (Next::read_body), `stream` the
  // body's stream (Next::stream_body, else null). May throw: the server answers a plain 500.
  virtual void handle(const RequestHead& head, std::string body, BodyStream* stream, Response& answer) = 0;
  // A request the transport or `admit`/`check` refused: peer, method, path and reason.
  virtual void refused(const RequestHead& head, int status, const std::string& reason) = 0;
  // Runs a response's after-answer work once its answer was written.
  virtual void after_answer(std::function<void()> work) = 0;
};

class HttpServer {
 public:
  HttpServer(HttpApplication& application, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (IPv4 only for "0.0.0.0"); port 0 takes a free one. The bound port, or 0
  // when the address cannot be bound.
  int bind(const std::string& host, int port);
  // Serves on the I/O threads until `stop`: returns once the listener is closed, every request
  // in progress has been answered (or `grace` has passed) and the threads have ended.
  void run(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Safe from any thread, also before `run` (which then returns at once).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The answer {"detail": detail} with that status.
Response detail_answer(int status, const std::string& detail);

}  // namespace korv::console
