#pragma once
// An HTTP(S) client for tests (libcurl), and a raw exchange for requests no client would send.
//
//   test::HttpClient client("127.0.0.1", port);   // or test::HttpClient(server.base_url())
//   auto answer = client.Get("/api/health");
//   ASSERT_TRUE(answer);                 // false: no answer (refused, reset, timed out); always
//                                        // before reading it (or test::answered below)
//   EXPECT_EQ(answer->status, 200);
//   answer->body, answer->get_header_value("Content-Type")
//
// One client keeps its connection alive between requests, like a browser tab. A client is not
// for several threads at once: give each thread its own.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korv::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  int status = 0;
  std::string body;
  HttpHeaders headers;  // of the final answer, in the order received

  // Case-insensitive; "" when absent.
  std::string get_header_value(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// One part of a multipart/form-data body; `filename` empty for a text field.
struct MultipartItem {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using MultipartItems = std::vector<MultipartItem>;

class HttpClient {
 public:
  // `base_url` such as "http://127.0.0.1:8766" or "https://127.0.0.1:4443".
  explicit HttpClient(std::string base_url);
  HttpClient(const std::string& host, int port);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // HTTPS: trust this certificate (PEM) instead of the system's.
  void set_ca_file(const std::filesystem::path& file);
  // The longest a request may take in all (default 60 s).
  void set_timeout(std::chrono::milliseconds timeout);
  // Headers sent with every request, before the request's own.
  void set_default_headers(HttpHeaders headers);

  std::optional<HttpResult> Get(const std::string& target, const HttpHeaders& headers = {});
  std::optional<HttpResult> Head(const std::string& target, const HttpHeaders& headers = {});
  std::optional<HttpResult> Delete(const std::string& target, const HttpHeaders& headers = {});
  std::optional<HttpResult> Post(const std::string& target);  // no body
  std::optional<HttpResult> Post(const std::string& target, const std::string& body, const std::string& content_type);
  std::optional<HttpResult> Post(const std::string& target, const HttpHeaders& headers, const std::string& body,
                                 const std::string& content_type);
  std::optional<HttpResult> Post(const std::string& target, const MultipartItems& form);
  std::optional<HttpResult> Post(const std::string& target, const HttpHeaders& headers, const MultipartItems& form);
  std::optional<HttpResult> Put(const std::string& target, const std::string& body, const std::string& content_type);
  std::optional<HttpResult> Put(const std::string& target, const HttpHeaders& headers, const std::string& body,
                                const std::string& content_type);
  std::optional<HttpResult> Patch(const std::string& target, const std::string& body, const std::string& content_type);
  std::optional<HttpResult> Patch(const std::string& target, const HttpHeaders& headers, const std::string& body,
                                  const std::string& content_type);

  // Any method; a body is sent (with Content-Length) when `body` is given.
  std::optional<HttpResult> send(const std::string& method, const std::string& target, const HttpHeaders& headers,
                                 const std::optional<std::string>& body = std::nullopt,
                                 const std::string& content_type = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<HttpResult> perform(const std::string& method, const std::string& target, const HttpHeaders& headers,
                                    const std::optional<std::string>& body, const std::string& content_type,
                                    const MultipartItems* form);
};

// The answer of a request read in the same expression, as in
//   EXPECT_EQ(test::answered(client.Get("/api/health")).status, 200);
// No answer (refused, reset, timed out) fails the test there, as ASSERT_TRUE(answer) does for a
// named answer, instead of reading an empty one. The reference lives as long as `result`.
const HttpResult& answered(const std::optional<HttpResult>& result);

// What came back on a raw connection.
struct RawExchange {
  bool connected = false;
  std::string received;  // everything read until the server closed or the deadline passed
  bool closed_by_server = false;
  // The status of the first answer in `received`, 0 when there is none.
  int status() const;
  // The body of the first answer (after the blank line; chunked framing not undone).
  std::string body() const;
};

// Connects to 127.0.0.1:port, sends `bytes` (when `pause_between` is set, the pieces one by
// one with that pause between them, stopping early once the server closes), then reads until
// the server closes the connection or `deadline` has passed since the connection was made.
RawExchange raw_exchange(int port, const std::vector<std::string>& pieces, std::chrono::milliseconds deadline,
                         std::chrono::milliseconds pause_between = std::chrono::milliseconds(0));

}  // namespace korv::test
