// The fake outside server that tests stand in for outside services with: routes, recording,
// HTTPS with a certificate for the asked names, slow, streamed and dropped answers.
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/child_run.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace korv::test {
namespace {

using namespace std::chrono_literals;

// Sends a table of requests over one client, then checks the record against it. The cases run in
// order, and the indexes used further down depend on that order.
TEST(FakeServer, RoutesAnswerAndRequestsAreRecorded) {
  FakeServer server;
  server.on("GET", "/page", [](const FakeRequest&) { return FakeResponse::html("<p>page</p>"); });
  server.on("*", "/api/*", [](const FakeRequest& r) { return FakeResponse::json({{"method", r.method}, {"path", r.path}}); });
  server.on("POST", "/api/echo", [](const FakeRequest& r) {
    return FakeResponse::json({{"got", r.json()}, {"q", r.query_param("q").value_or("")}}, 201).with_header("X-Echo", "yes");
  });

  HttpClient client(server.base_url());
  struct Case {
    std::string method, target, body;
    int status;
    std::string expected_body;
  };
  // In the third case "%20" and "+" both decode to a space, giving "a b c". The expected JSON has
  // its keys in alphabetical order because nlohmann::json sorts object keys.
  const std::vector<Case> cases = {
      {"GET", "/page", "", 200, "<p>page</p>"},
      {"DELETE", "/api/items/7", "", 200, R"({"method":"DELETE","path":"/api/items/7"})"},
      {"POST", "/api/echo?q=a%20b+c", R"({"x":1})", 201, R"({"got":{"x":1},"q":"a b c"})"},
      {"GET", "/missing", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto answer = c.body.empty() ? client.send(c.method, c.target, {{"X-Test", c.target}})
                                 : client.send(c.method, c.target, {{"X-Test", c.target}}, c.body, "application/json");
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->status, c.status) << c.target;
    EXPECT_EQ(answer->body, c.expected_body) << c.target;
  }
  // Asks for the header in lower case although the handler set "X-Echo", as header names ignore
  // case.
  EXPECT_EQ(test::answered(client.Post("/api/echo", R"({"x":2})", "application/json")).get_header_value("x-echo"), "yes");

  const auto recorded = server.requests();
  // Four cases plus the single Post above make five; the 404 counts, since recording does not
  // depend on a route. It is an ASSERT because the lines below index into the vector.
  ASSERT_EQ(recorded.size(), 5u);
  // Index 2 is the third case. Its target keeps the query exactly as sent, while its path has lost
  // it.
  EXPECT_EQ(recorded[2].method, "POST");
  EXPECT_EQ(recorded[2].target, "/api/echo?q=a%20b+c");
  EXPECT_EQ(recorded[2].path, "/api/echo");
  EXPECT_EQ(recorded[2].body, R"({"x":1})");
  EXPECT_EQ(recorded[2].header("x-test"), "/api/echo?q=a%20b+c");
  EXPECT_EQ(recorded[2].header("content-type"), "application/json");
  // The third case and the later Post: the query of the first does not keep it from matching.
  EXPECT_EQ(server.requests_to("/api/echo").size(), 2u);
  // One client, one kept-alive connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
  server.clear_requests();
  EXPECT_TRUE(server.requests().empty());
}

// Changes the route between two requests of the same client, so the second answer shows that
// routes are looked up afresh for each request and not fixed when the connection opens.
TEST(FakeServer, TheRouteRegisteredLastAnswers) {
  FakeServer server;
  server.on("GET", "/state", [](const FakeRequest&) { return FakeResponse::text("first"); });
  HttpClient client(server.base_url());
  EXPECT_EQ(test::answered(client.Get("/state")).body, "first");
  server.on("GET", "/state", [](const FakeRequest&) { return FakeResponse::text("second", 503); });
  const auto answer = client.Get("/state");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "second");
}

// Checks the certificate from both sides: a client that verifies it, and the openssl command line
// reading the file that certificate_file() names.
TEST(FakeServer, HttpsCertificateNamesTheAskedHostsAndItsKeyHash) {
  FakeServer server({.tls = true, .host_names = {"www.example.com", "api.example.com"}});
  server.on("GET", "/", [](const FakeRequest&) { return FakeResponse::text("secure"); });
  EXPECT_EQ(server.base_url(), "https://127.0.0.1:" + std::to_string(server.port()));

  HttpClient trusting(server.base_url());
  trusting.set_ca_file(server.certificate_file());
  const auto answer = trusting.Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "secure");
  // Without the certificate as its CA the peer is not trusted.
  EXPECT_FALSE(HttpClient(server.base_url()).Get("/"));

  const auto names = run_program({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", server.certificate_file().string()});
  EXPECT_NE(names.output.find("DNS:www.example.com"), std::string::npos) << names.output;
  EXPECT_NE(names.output.find("DNS:api.example.com"), std::string::npos) << names.output;
  EXPECT_NE(names.output.find("IP Address:127.0.0.1"), std::string::npos) << names.output;

  // Works out the key hash a second way, with command-line tools instead of the library calls in
  // the server: public key, DER form, SHA-256, base64. The file name arrives as "$0", the first
  // argument after the script, so the shell does not parse it as code.
  const auto spki = run_program({"sh", "-c",
                                 "openssl x509 -pubkey -noout -in \"$0\" | openssl pkey -pubin -outform der | "
                                 "openssl dgst -sha256 -binary | base64",
                                 server.certificate_file().string()});
  ASSERT_EQ(spki.exit_code, 0) << spki.output;
  // The base64 tool ends its output with a newline, which spki_sha256() does not have.
  EXPECT_EQ(server.spki_sha256() + "\n", spki.output);
  EXPECT_EQ(server.spki_switch(), "--ignore-certificate-errors-spki-list=" + server.spki_sha256());
}

TEST(FakeServer, SlowAnswersHoldOnlyTheirOwnConnection) {
  // Held by pointer so that the test can destroy the server while a request is still waiting.
  auto server = std::make_unique<FakeServer>();
  server->on("GET", "/slow", [](const FakeRequest&) {
    FakeResponse late = FakeResponse::text("late");
    // Far longer than the test should take, so if the server waited it out, the stop below would
    // visibly hang.
    late.delay = 60s;
    return late;
  });
  server->on("GET", "/fast", [](const FakeRequest&) { return FakeResponse::text("fast"); });
  server->on("GET", "/drop", [](const FakeRequest&) {
    FakeResponse dropped;
    dropped.drop_connection = true;
    return dropped;
  });
  std::atomic<bool> slow_answered{false};
  // The URL is copied in because the server may be gone while this thread is still running.
  std::thread slow_client([&, url = server->base_url()] {
    HttpClient client(url);
    slow_answered = client.Get("/slow").has_value();
  });
  // Makes sure that the slow request has reached the server before the others are sent; otherwise
  // they might pass without anything being held up.
  ASSERT_TRUE(server->wait_for_requests(1));
  HttpClient client(server->base_url());
  EXPECT_EQ(test::answered(client.Get("/fast")).body, "fast");
  EXPECT_FALSE(client.Get("/drop"));
  // This client gives up after 200 ms, but its server thread goes on pausing, since the pause
  // watches for the stop and not for the client. Two answers are therefore pending when the server
  // is destroyed.
  client.set_timeout(200ms);
  EXPECT_FALSE(client.Get("/slow"));
  // Stopping the server cuts the paused answer short: the slow client gets no answer.
  server.reset();
  // Joined before the flag is read, so the value is final.
  slow_client.join();
  EXPECT_FALSE(slow_answered.load());
}

// Fetches the same answer twice: as raw bytes, to see the chunked header on the wire, and through
// a client, to see the chunks joined back into one body.
TEST(FakeServer, StreamedAnswerArrivesInChunks) {
  FakeServer server;
  server.on("GET", "/events", [](const FakeRequest&) {
    FakeResponse events;
    events.headers.emplace_back("Content-Type", "text/event-stream");
    // Runs after the handler has returned, so a stream function must not refer to the handler's
    // local variables; this one captures nothing.
    events.stream = [](FakeStream& out) {
      for (const char* chunk : {"data: one\n\n", "data: two\n\n", "data: three\n\n"}) {
        // Stops as soon as the client has gone or the server is stopping, as both calls then
        // return false.
        if (!out.write(chunk) || !out.pause(10ms)) return;
      }
    };
    return events;
  });
  const auto raw = raw_exchange(server.port(), {"GET /events HTTP/1.1\r\nHost: x\r\n\r\n"}, 10s);
  EXPECT_EQ(raw.status(), 200);
  EXPECT_NE(raw.received.find("Transfer-Encoding: chunked"), std::string::npos) << raw.received;
  EXPECT_EQ(test::answered(HttpClient(server.base_url()).Get("/events")).body, "data: one\n\ndata: two\n\ndata: three\n\n");
}

}  // namespace
}  // namespace korv::test
