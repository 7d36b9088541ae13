// The console's HTTP transport under hostile and careless clients: limits, framing, slow and
// silent peers, ranges and broken forms each get a clear answer while other clients keep being
// served; idle and slow connections do not hold the server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "support/app_fixture.h"
#include "console/upload_stream.h"
#include "support/http_client.h"

namespace korv::console {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Short time-outs, so that slow clients are cut off within a test's patience.
void short_limits(AppOptions& options) {
  // The case table leans on these values: a 1500 ms pause between pieces outlasts the 1000 ms
  // header limit, and an 800 ms pause outlasts the 500 ms stall limit for bodies. Whoever changes
  // a limit here must check those pauses too.
  ServerLimits limits;
  limits.idle_timeout = 1500ms;
  limits.header_timeout = 1000ms;
  limits.body_stall_timeout = 500ms;
  limits.min_body_bytes_per_second = 1024;
  options.http_limits = limits;
}

std::filesystem::path g_file;  // set by the fixture before the app starts

// A plain function with no fixture at hand, which is why the file route reads its path from the
// global g_file.
void test_routes(Routes& routes, ConsoleContext&) {
  routes.post("/test/echo", [](const Request& request, Response& response) {
    // Sizes are enough to prove what arrived. The chunked body "5\r\nhello\r\n0\r\n\r\n" must
    // answer bytes 5, so the chunk framing is not counted as content.
    response.json(json{{"bytes", request.body.size()}, {"files", request.files.size()}});
  });
  routes.post_upload("/test/upload", [](const Request&, UploadBody& body, Response& response) {
    std::size_t parts = 0;
    // The outer callback runs once per part and returns the receiver for that part's data. The
    // data is dropped here, because the cases check how many parts were found and not what they
    // held.
    body.read_parts([&](const UploadPart&) -> UploadBody::PartReceiver {
      ++parts;
      return [](std::string_view) {};
    });
    response.json(json{{"parts", parts}});
  });
  // The range cases that expect 206 or 416 use this route. The same header on the JSON health
  // route must be ignored and still give 200.
  routes.get("/test/file", [](const Request&, Response& response) { response.send_file(g_file); });
}

class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("korv-transport");
    g_file = *dir_ / "file.bin";
    // The length decides the range answers: with 1000 bytes, "bytes=5000-" starts past the end and
    // gets 416, while "bytes=0-1" gets 206. Since the file is one repeated letter, the body text
    // cannot tell a part from the whole; the status does.
    test::write_file(g_file, std::string(1000, 'f'));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::TempDir* dir_;
};
test::TempDir* Transport::dir_ = nullptr;

// Builds the request head alone. The last CRLF closes the header block, so whatever a caller
// appends is body. The slow header case writes its text by hand because it has to pause inside the
// block.
std::string request(const std::string& start, const std::vector<std::string>& headers = {}) {
  std::string text = start + "\r\nHost: 127.0.0.1\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  return text + "\r\n";
}

// With closed false the part itself is complete and just the final "--XyZ--" line is absent.
// Callers take Content-Length from the same text, so the server receives all the bytes it was
// promised and the refusal is about the form, not about a short body.
std::string multipart(const std::string& boundary, bool closed) {
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
  return body + (closed ? "--" + boundary + "--\r\n" : "");
}

TEST_F(Transport, BadInputGetsClearAnswersWhileOthersAreServed) {
  test::RoutesApp app(test_routes, short_limits);
  ASSERT_TRUE(app.ready());

  // One exchange and what must come back. The pieces are separate sends with the pause between
  // them, and an empty list sends nothing. A set detail must be the whole JSON body, while
  // body_contains is a looser substring check.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause{0};
    int status;  // 0: the connection is closed without an answer
    std::optional<std::string> detail;
    std::string body_contains = {};
  };
  const std::string json_type = "Content-Type: application/json";
  // The boundary must stay the same as the one passed to multipart() in the cases, or the
  // well-formed form would be refused as well.
  const std::string form_type = "Content-Type: multipart/form-data; boundary=XyZ";
  // The size cases sit right at the limits: 1 MiB is 1048576 bytes, which is accepted, and 1048577
  // is refused; 20 MiB is 20971520, and 20971521 is refused. The refused ones send no body, so the
  // answer has to come from the declared length. A chunk size is hexadecimal, so "200000"
  // announces 2097152 bytes, twice the JSON limit, and must be refused before any of that data
  // arrives.
  const std::vector<Case> cases = {
      {"json body over 1 MiB", {request("POST /test/echo HTTP/1.1", {json_type, "Content-Length: 1048577"})}, 0ms, 413, "请求内容过大"},
      {"form over 20 MiB", {request("POST /test/echo HTTP/1.1", {form_type, "Content-Length: 20971521"})}, 0ms, 413, "请求内容过大"},
      {"json body at the limit", {request("POST /test/echo HTTP/1.1", {json_type, "Content-Length: 1048576"}) + std::string(1048576, ' ')},
       0ms, 200, std::nullopt, R"({"bytes":1048576,"files":0})"},
      {"header block over 16 KiB", {request("GET /api/health HTTP/1.1", {"X-Big: " + std::string(17000, 'h')})}, 0ms, 431, "请求头过大"},
      {"slow header", {"GET /api/health HTTP/1.1\r\n", "Host: 127.0.0.1\r\n\r\n"}, 1500ms, 408, "请求发送过慢，连接已关闭"},
      {"slow body", {request("POST /test/echo HTTP/1.1", {json_type, "Content-Length: 4"}), "{", "}", " ", " "}, 800ms, 408,
       "请求发送过慢，连接已关闭"},
      {"slow streamed body", {request("POST /test/upload HTTP/1.1", {form_type, "Content-Length: 400"}), "--", "Xy"}, 800ms, 408,
       "请求发送过慢，连接已关闭"},
      {"silent connection", {}, 0ms, 0, std::nullopt},
      {"POST without a length", {request("POST /test/echo HTTP/1.1")}, 0ms, 200, std::nullopt, R"({"bytes":0,"files":0})"},
      {"negative length", {request("POST /test/echo HTTP/1.1", {"Content-Length: -5"})}, 0ms, 400, "请求内容长度无效"},
      {"length past 64 bits", {request("POST /test/echo HTTP/1.1", {"Content-Length: 99999999999999999999999"})}, 0ms, 400,
       "请求内容长度无效"},
      {"two lengths", {request("POST /test/echo HTTP/1.1", {"Content-Length: 2", "Content-Length: 3"}) + "abc"}, 0ms, 400,
       "请求内容长度无效"},
      {"huge length", {request("POST /test/echo HTTP/1.1", {"Content-Length: 1000000000000"})}, 0ms, 413, "请求内容过大"},
      {"chunked body", {request("POST /test/echo HTTP/1.1", {"Transfer-Encoding: chunked"}) + "5\r\nhello\r\n0\r\n\r\n"}, 0ms, 200,
       std::nullopt, R"({"bytes":5,"files":0})"},
      {"chunked body over the limit", {request("POST /test/echo HTTP/1.1", {"Transfer-Encoding: chunked"}) + "200000\r\n"}, 0ms, 413,
       "请求内容过大"},
      {"malformed chunk", {request("POST /test/echo HTTP/1.1", {"Transfer-Encoding: chunked"}) + "zz\r\nhello\r\n"}, 0ms, 400,
       "请求内容的分块格式不正确"},
      {"malformed request line", {"GARBAGE\r\n\r\n"}, 0ms, 400, "请求格式不正确"},
      {"file: range of another unit", {request("GET /test/file HTTP/1.1", {"Range: items=0-5"})}, 0ms, 200, std::nullopt, "ffff"},
      {"file: reversed range", {request("GET /test/file HTTP/1.1", {"Range: bytes=50-10"})}, 0ms, 200, std::nullopt, "ffff"},
      {"file: huge range", {request("GET /test/file HTTP/1.1", {"Range: bytes=0-99999999999999999999999"})}, 0ms, 200, std::nullopt, "ffff"},
      {"file: range past the end", {request("GET /test/file HTTP/1.1", {"Range: bytes=5000-"})}, 0ms, 416, "请求的文件范围无法满足"},
      {"file: one range", {request("GET /test/file HTTP/1.1", {"Range: bytes=0-1"})}, 0ms, 206, std::nullopt, "ff"},
      {"json: range ignored", {request("GET /api/health HTTP/1.1", {"Range: bytes=5000-"})}, 0ms, 200, std::nullopt, R"("status":"ok")"},
      {"json: bad range ignored", {request("GET /api/health HTTP/1.1", {"Range: nonsense"})}, 0ms, 200, std::nullopt, R"("status":"ok")"},
      {"form without boundary",
       {request("POST /test/echo HTTP/1.1", {"Content-Type: multipart/form-data", "Content-Length: 10"}) + "0123456789"}, 0ms, 400,
       UPLOAD_BODY_UNREADABLE},
      {"form without closing boundary",
       {request("POST /test/echo HTTP/1.1", {form_type, "Content-Length: " + std::to_string(multipart("XyZ", false).size())}) +
        multipart("XyZ", false)},
       0ms, 400, UPLOAD_BODY_UNREADABLE},
      {"streamed form without boundary",
       {request("POST /test/upload HTTP/1.1", {"Content-Type: multipart/form-data", "Content-Length: 10"}) + "0123456789"}, 0ms, 400,
       UPLOAD_BODY_UNREADABLE},
      {"streamed form without closing boundary",
       {request("POST /test/upload HTTP/1.1", {form_type, "Content-Length: " + std::to_string(multipart("XyZ", false).size())}) +
        multipart("XyZ", false)},
       0ms, 400, UPLOAD_BODY_UNREADABLE},
      {"streamed form", {request("POST /test/upload HTTP/1.1", {form_type, "Content-Length: " + std::to_string(multipart("XyZ", true).size())}) +
                         multipart("XyZ", true)},
       0ms, 200, std::nullopt, R"({"parts":1})"},
  };

  // Every case at once, each on its own connection, while another client keeps asking.
  std::vector<std::future<test::RawExchange>> running;
  for (const auto& c : cases) {
    // Capturing c by reference is sound because cases is const and declared before running. If an
    // ASSERT leaves the test early, the futures are destroyed first, and a future from std::async
    // waits for its thread, so no thread outlives the case it reads.
    running.push_back(std::async(std::launch::async, [&c, port = app.port()] { return test::raw_exchange(port, c.pieces, 10s, c.pause); }));
  }
  auto client = app.client();
  // Turns a server that is held up by the other connections into a failed request instead of a
  // test that hangs.
  client.set_timeout(5s);
  for (int i = 0; i < 10; ++i) {
    auto health = client.Get("/api/health");
    ASSERT_TRUE(health) << i;
    EXPECT_EQ(health->status, 200);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Waits for this case's exchange to end. A future gives its result once, so the value is kept
    // for all the checks below.
    const test::RawExchange got = running[i].get();
    ASSERT_TRUE(got.connected);
    EXPECT_EQ(got.status(), c.status) << got.received.substr(0, 300);
    // No bytes and a close from the server's side together tell a real cut-off from a client that
    // gave up at its own 10 s limit, which lies far beyond the 1500 ms idle limit.
    if (c.status == 0) {
      EXPECT_TRUE(got.received.empty());
      EXPECT_TRUE(got.closed_by_server);
    }
    if (c.detail) {
      EXPECT_NE(got.received.find("Content-Type: application/json\r\n"), std::string::npos) << got.received.substr(0, 300);
      // Comparing with the full dump also catches extra fields beside the detail, which a
      // substring search would let through.
      EXPECT_EQ(got.body(), json({{"detail", *c.detail}}).dump());
    }
    if (!c.body_contains.empty()) {
      EXPECT_NE(got.body().find(c.body_contains), std::string::npos) << got.body().substr(0, 300);
    }
  }
  // All the broken exchanges have ended by now; the server must still answer the client that was
  // active throughout.
  EXPECT_EQ(test::answered(client.Get("/api/health")).status, 200);
}

TEST_F(Transport, IdleAndSlowConnectionsDoNotHoldTheServer) {
  // No short limits here: the connections are meant to stay open and take up room while others are
  // served.
  test::RoutesApp app(test_routes);
  ASSERT_TRUE(app.ready());
  // 200 idle keep-alive connections that each had one answer, and 40 that trickle a header.
  std::vector<test::HttpClient> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back("127.0.0.1", app.port());
    ASSERT_EQ(test::answered(idle.back().Get("/api/health")).status, 200) << i;
  }
  std::vector<std::future<test::RawExchange>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::async(std::launch::async, [port = app.port()] {
      // No piece holds the blank line that ends a header block, so these requests stay unfinished
      // for as long as the exchange lasts.
      return test::raw_exchange(port, {"GET /api/health HTTP/1.1\r\n", "X-A: 1\r\n", "X-B: 2\r\n"}, 3s, 1s);
    }));
  }
  // Fresh clients, and the idle ones again, are answered meanwhile.
  for (int i = 0; i < 20; ++i) {
    // A new client per round needs a newly accepted connection each time, which fails if the open
    // ones use up the server's capacity.
    auto fresh = app.client();
    fresh.set_timeout(3s);
    auto answer = fresh.Get("/api/health");
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->status, 200);
  }
  for (auto& client : idle) {
    client.set_timeout(3s);
    auto answer = client.Get("/api/health");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // Joins the threads and passes on any exception. How the trickling requests ended is not
  // asserted, as this test is about the other clients.
  for (auto& s : slow) s.get();
}

}  // namespace
}  // namespace korv::console
