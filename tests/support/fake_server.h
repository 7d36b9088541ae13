#pragma once
// A small HTTP or HTTPS server on 127.0.0.1 standing in for an outside service in tests (a chat
// site, a seller centre, a cloud API, a chat-completions provider, any page a browser test loads).
//
//   test::FakeServer site({.tls = true, .host_names = {"www.example.com"}});
//   site.on("GET", "/chat/", [](const test::FakeRequest&) { return test::FakeResponse::html("<p>hi</p>"); });
//   site.on("POST", "/v1/*", [](const test::FakeRequest& r) { return test::FakeResponse::json({{"ok", true}}); });
//   ... site.url("/chat/"), site.port(), site.spki_switch() for Chrome ...
//   EXPECT_EQ(site.requests_to("/chat/").size(), 1u);
//
// Every connection is served on its own thread, so a handler may block or answer slowly without
// holding back other requests. Handlers run concurrently: what they share needs its own lock or
// an atomic. Requests are recorded (before the handler runs) in the order they arrived. The
// destructor stops the server: it closes every connection, wakes a paused answer and waits for
// the connection threads. The server never listens anywhere but 127.0.0.1.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korv::test {

struct FakeRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query, not percent-decoded
  std::multimap<std::string, std::string> query;  // percent-decoded names and values ('+' is a space)
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // Case-insensitive; the first occurrence.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
  // The body parsed as JSON (throws nlohmann::json::parse_error for another body).
  nlohmann::json json() const;
};

// What the stream of a streamed answer can do; both return false once the client has gone or
// the server is stopping, and the stream function should then return.
class FakeStream {
 public:
  virtual ~FakeStream() = default;
  // Sends one chunk of the body (chunked transfer encoding); an empty chunk is not sent.
  virtual bool write(std::string_view chunk) = 0;
  // Waits for `duration` (a slow peer), cut short when the server stops.
  virtual bool pause(std::chrono::milliseconds duration) = 0;
  // Ends the answer without its last chunk: the client sees a body cut off.
  virtual void abort() = 0;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added by the server
  std::string body;
  // Waits this long before anything of the answer is sent (a server that does not answer in time).
  std::chrono::milliseconds delay{0};
  // When set, the status and headers are sent with chunked transfer encoding and this function
  // writes the body (`body` is then not used); the answer ends when it returns.
  std::function<void(FakeStream&)> stream;
  // Closes the connection without any answer (after `delay`).
  bool drop_connection = false;

  static FakeResponse text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static FakeResponse html(std::string body, int status = 200);
  static FakeResponse json(const nlohmann::json& value, int status = 200);
  FakeResponse& with_header(std::string name, std::string value);
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

struct FakeServerOptions {
  // HTTPS with a key and a self-signed certificate made at start by `openssl req`.
  bool tls = false;
  // The names the certificate is made for (a literal IPv4 address is taken as an address);
  // "localhost" and 127.0.0.1 are always among them. The first one is the subject's common name.
  std::vector<std::string> host_names;
  // Bodies larger than this are refused with 413.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // The port to listen on; 0 takes any free one.
  int port = 0;
};

class FakeServer {
 public:
  explicit FakeServer(FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Answers requests of `method` ("*" for any) to `path`; a path ending in '*' matches every
  // path that starts with what comes before it. When several routes match, the one registered
  // last answers, so a test can change an answer midway. Without a match: 404 "not found".
  void on(std::string method, std::string path, FakeHandler handler);

  int port() const;
  bool tls() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  std::string url(std::string_view target) const { return base_url() + std::string(target); }

  // HTTPS only: the certificate (PEM; usable as the CA file of an HTTPS client, for any of the
  // certificate's names), and the base64 SHA-256 of its public key (SubjectPublicKeyInfo) as
  // Chrome's --ignore-certificate-errors-spki-list takes it; spki_switch() is that switch whole.
  std::filesystem::path certificate_file() const;
  std::string spki_sha256() const;
  std::string spki_switch() const;

  // Recorded requests, oldest first.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // Waits until at least `count` requests have been recorded; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Connections accepted so far (a keep-alive connection counts once).
  std::size_t connections_accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korv::test
