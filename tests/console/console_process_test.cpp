// The real korvel as the console process: options and exit codes, the single-instance lock,
// serving, the page files, the error shapes, the welcome toast and both ways of ending.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/console_install.h"
#include "store/runtime/process_utils.h"

namespace korv::test {
namespace {

using nlohmann::json;

// There are two kinds of refusal with different messages. A number outside 1024 to 65535 breaks
// the range rule, with 1023 and 65536 as its nearest outside values; a missing value or one that
// is no number gets the "requires a number" text.
TEST(ConsoleCommandLine, RefusedPortsEndWithStatusOne) {
  ConsoleInstall install;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--port", "80"}, "--port must be between 1024 and 65535"},
      {{"--port", "65536"}, "--port must be between 1024 and 65535"},
      {{"--port", "1023"}, "--port must be between 1024 and 65535"},
      {{"--port"}, "--port requires a number between 1024 and 65535"},
      {{"--no-browser", "--port"}, "--port requires a number between 1024 and 65535"},
      {{"--port", "abc"}, "--port requires a number between 1024 and 65535"},
      {{"--port", "80", "--port", "9000"}, "--port must be between 1024 and 65535"},  // the first counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The child ends by itself here, so its exit code and its whole output can be checked
    // together.
    const ChildResult result = install.run(c.args);
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
  // None of them got as far as the lock or the store.
  EXPECT_FALSE(std::filesystem::exists(install.data_root / "data" / "app"));
}

TEST(ConsoleCommandLine, IncompleteExtensionRecordStopsEveryMode) {
  ConsoleInstall install;
  // The record holds an extension_id and nothing else, which makes it incomplete though it is
  // valid JSON.
  write_file(install.resources / "config" / "doubao_watermark_extension.json", R"({"extension_id": "abc"})");
  // One start as console and one as worker, since both must refuse the record. The first element
  // has to name its type: the element type of the list is deduced from it, and a bare {"--worker"}
  // gives the compiler nothing to deduce from.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--no-browser"}, {"--worker"}}) {
    const ChildResult result = install.run(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("去水印扩展校验配置不完整"), std::string::npos) << result.output;
  }
}

TEST(ConsoleProcess, ServesHealthAndASecondStartOpensTheAddressWithItsOwnPort) {
  ConsoleInstall install;
  const int port = free_loopback_port();
  const int other = free_loopback_port();
  // A mode word in a later position means nothing; the first "--port" counts.
  RunningConsole console(install, {"--no-browser", "--port", std::to_string(port), "--port", std::to_string(other), "--worker"});
  // An answer on the first port proves two rules at once. Had the second "--port" counted, nothing
  // would listen here, and had the trailing "--worker" been obeyed, no console would be serving.
  ASSERT_TRUE(console.wait_ready(port)) << console.output();
  // Linux has no tray: the address goes to the terminal.
  EXPECT_NE(console.output().find("Korvel 控制台：http://127.0.0.1:" + std::to_string(port) + "/\n"), std::string::npos)
      << console.output();

  test::HttpClient client("127.0.0.1", port);
  auto health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  // The body is compared as text, so the order of the keys and the version number count too. A new
  // version has to be entered here as well.
  EXPECT_EQ(health->body,
            R"({"status":"ok","mode":"local","version":"1.21.4","lan_access_enabled":false,"auth_required":false,"lan_addresses":[]})");

  const int second_port = free_loopback_port();
  // The same install means the same data root, so this start finds the instance lock taken. That
  // is not treated as an error: it opens the browser and ends with status 0. The address it opens
  // is built from its own "--port" value.
  const ChildResult second = install.run({"--port", std::to_string(second_port)});
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_NE(second.output.find("Korvel 已在运行，已在浏览器中打开其控制台：http://127.0.0.1:" + std::to_string(second_port) + "/"),
            std::string::npos)
      << second.output;
  // The opener is a separate program, and its call may be recorded after the second start has
  // already ended, hence the wait.
  ASSERT_TRUE(wait_until([&] { return !install.calls("xdg-open").empty(); }));
  // Exactly one call is expected, and it belongs to the second start, because the first ran with
  // "--no-browser".
  EXPECT_EQ(install.calls("xdg-open"),
            (std::vector<std::vector<std::string>>{{"http://127.0.0.1:" + std::to_string(second_port) + "/"}}));
  // The first console still serves.
  EXPECT_EQ(test::answered(client.Get("/api/health")).status, 200);
}

TEST(ConsoleProcess, DefaultPortVariableAndBrowserTab) {
  ConsoleInstall install;
  const int port = free_loopback_port();
  // Without arguments the port comes from the environment variable, and without "--no-browser" the
  // console opens its own page.
  RunningConsole console(install, {}, {{"KORV_DEFAULT_PORT", std::to_string(port)}});
  ASSERT_TRUE(console.wait_ready(port)) << console.output();
  ASSERT_TRUE(wait_until([&] { return !install.calls("xdg-open").empty(); }));
  EXPECT_EQ(install.calls("xdg-open"),
            (std::vector<std::vector<std::string>>{{"http://127.0.0.1:" + std::to_string(port) + "/"}}));
}

TEST(ConsoleProcess, PageFilesAndErrorShapes) {
  ConsoleInstall install;
  const int port = free_loopback_port();
  RunningConsole console(install, {"--no-browser", "--no-worker", "--port", std::to_string(port)});
  ASSERT_TRUE(console.wait_ready(port)) << console.output();
  test::HttpClient client("127.0.0.1", port);

  struct PageCase {
    std::string path;
    std::string body;
    std::string cache_control;
  };
  const std::string page = ConsoleInstall::kIndexHtml;
  const std::string no_cache = "no-cache, no-store, must-revalidate";
  const std::string one_year = "public, max-age=31536000, immutable";
  // A path that names no file gets the index page with status 200, even below /api/, so that
  // addresses handled by the page itself survive a reload. That fallback must not be cached, while
  // a file requested by its own name may be kept for a year. This is why "/" and "/index.html"
  // return the same body with different headers. Paths that climb out of the page folder end in
  // the fallback too and do not reveal the file they point at.
  const std::vector<PageCase> pages = {
      {"/", page, no_cache},
      {"/tasks/today", page, no_cache},
      {"/api/no-such-route", page, no_cache},
      {"/assets/app.js", ConsoleInstall::kAppJs, one_year},
      {"/index.html", page, one_year},
      {"/assets", page, no_cache},  // a folder is no file
      {"/../config/doubao_watermark_extension.json", page, no_cache},
      {"/%2e%2e/config/doubao_watermark_extension.json", page, no_cache},
      {"//etc/hostname", page, no_cache},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.path);
    auto answer = client.Get(c.path);
    // Stops the test when no response came, because the lines below dereference the answer.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->get_header_value("Cache-Control"), c.cache_control);
  }
  EXPECT_EQ(test::answered(client.Get("/assets/app.js")).get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // A request model's failure list; a route's own refusal; the guard's refusals.
  auto invalid = client.Post("/api/lan-access/login", "{}", "application/json");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 422);
  const json failures = json::parse(invalid->body);
  // The shape of "detail" tells the two kinds of error apart: a body that does not fit the request
  // model gives a list with the location of each failure, and a refusal by the route gives a plain
  // text.
  ASSERT_TRUE(failures["detail"].is_array());
  EXPECT_EQ(failures["detail"][0]["loc"], json::parse(R"(["body","password"])"));

  auto off = client.Post("/api/lan-access/login", R"({"password":"secret-1"})", "application/json");
  ASSERT_TRUE(off);
  // With a password present the body fits the model, so the request reaches the route, which
  // refuses it because LAN access is off.
  EXPECT_EQ(off->status, 409);
  EXPECT_EQ(json::parse(off->body), json({{"detail", "局域网访问尚未启用；请先在主机设置中开启并重启应用"}}));

  // The connection comes from loopback and the port is right, so the foreign host name alone must
  // be enough for the refusal.
  auto rebinding = client.Get("/api/health", {{"Host", "attacker.example:" + std::to_string(port)}});
  ASSERT_TRUE(rebinding);
  EXPECT_EQ(rebinding->status, 403);
  EXPECT_EQ(json::parse(rebinding->body), json({{"detail", "拒绝来自其他网站的请求"}}));

  // A page from another site must not be able to end the console. The health request at the end of
  // the test shows that it is still running.
  auto forged = client.Post("/api/application/exit", {{"Origin", "http://attacker.example"}}, "", "application/json");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  EXPECT_EQ(json::parse(forged->body), json({{"detail", "拒绝来自其他网站的请求"}}));

  auto opened = client.Post("/api/application/console-opened", "", "application/json");
  ASSERT_TRUE(opened);
  // The console was started with "--no-worker", so opening the page must not start one.
  EXPECT_EQ(json::parse(opened->body), json({{"worker_started", false}}));
  auto closed = client.Post("/api/application/console-closed", "", "application/json");
  ASSERT_TRUE(closed);
  EXPECT_EQ(json::parse(closed->body), json({{"message", "Console page closed; background automation remains active"}}));
  // The refused exit changed nothing.
  EXPECT_EQ(test::answered(client.Get("/api/health")).status, 200);
}

TEST(ConsoleProcess, WithoutIndexHtmlUnknownPathsAreNotFound) {
  ConsoleInstall install(/*with_page_files=*/false);
  const int port = free_loopback_port();
  RunningConsole console(install, {"--no-browser", "--port", std::to_string(port)});
  ASSERT_TRUE(console.wait_ready(port)) << console.output();
  test::HttpClient client("127.0.0.1", port);
  // Without an index page there is nothing to fall back on, so the root, an asset and an unknown
  // API path all get the same JSON 404.
  for (const char* path : {"/", "/assets/app.js", "/api/no-such-route"}) {
    auto answer = client.Get(path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404) << path;
    EXPECT_EQ(json::parse(answer->body), json({{"detail", "Not Found"}})) << path;
  }
}

TEST(ConsoleProcess, ExitRouteAnswersThenEndsTheProcess) {
  ConsoleInstall install;
  const int port = free_loopback_port();
  RunningConsole console(install, {"--no-browser", "--port", std::to_string(port)});
  ASSERT_TRUE(console.wait_ready(port)) << console.output();
  test::HttpClient client("127.0.0.1", port);
  // The Origin is the console's own address, so the guard lets the request through; the same
  // request with a foreign Origin gets 403.
  auto answer = client.Post("/api/application/exit", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}, "",
                            "application/json");
  // The full answer has to arrive before the process goes down; a console that ended at once would
  // leave the client without a response.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(json::parse(answer->body), json({{"message", "Local application is shutting down"}}));
  EXPECT_EQ(console.wait_exit(), 0);
  // Ended before the welcome timer fired: neither toast nor marker; the next start tries again.
  EXPECT_FALSE(std::filesystem::exists(install.data_root / "data" / "app" / "startup-toast-shown"));
  EXPECT_TRUE(install.calls("notify-send").empty());
  // The lock ended with the process.
  process_utils::DesktopInstanceLock lock(install.data_root);
  // Being able to take the lock is the proof that it was released, whether or not a lock file
  // remains on disk.
  EXPECT_TRUE(lock.acquire());
}

TEST(ConsoleProcess, TermSignalRunsTheShutdownAndReleasesTheLock) {
  ConsoleInstall install;
  const int port = free_loopback_port();
  RunningConsole console(install, {"--no-browser", "--port", std::to_string(port)});
  ASSERT_TRUE(console.wait_ready(port)) << console.output();
  process_utils::DesktopInstanceLock lock(install.data_root);
  // The failed attempt shows that the console really holds the lock; without it, the success at
  // the end would prove nothing. The same object is used for both attempts, so a refused acquire
  // must leave it usable.
  EXPECT_FALSE(lock.acquire());
  console.signal(SIGTERM);
  EXPECT_EQ(console.wait_exit(), 0) << console.output();
  EXPECT_TRUE(lock.acquire());
}

TEST(ConsoleProcess, InterruptSignalEndsTheConsoleNormally) {
  ConsoleInstall install;
  const int port = free_loopback_port();
  RunningConsole console(install, {"--no-browser", "--port", std::to_string(port)});
  ASSERT_TRUE(console.wait_ready(port)) << console.output();
  // An unhandled SIGINT would end the process through the signal. Status 0 shows that the console
  // handles it and shuts down in order.
  console.signal(SIGINT);
  EXPECT_EQ(console.wait_exit(), 0) << console.output();
}

TEST(ConsoleProcess, WelcomeToastOnceThenTheMarker) {
  ConsoleInstall install;
  const int port = free_loopback_port();
  const auto marker = install.data_root / "data" / "app" / "startup-toast-shown";
  {
    RunningConsole console(install, {"--no-browser", "--port", std::to_string(port)});
    ASSERT_TRUE(console.wait_ready(port)) << console.output();
    // The toast is sent by a timer some time after the start, so the marker gets up to 30 seconds
    // to appear.
    ASSERT_TRUE(wait_until([&] { return read_file(marker) == "shown\n"; }, std::chrono::seconds(30)));
    // The marker and the recorded call are written by different processes, so seeing one does not
    // guarantee that the other is there yet.
    ASSERT_TRUE(wait_until([&] { return !install.calls("notify-send").empty(); }));
    const auto calls = install.calls("notify-send");
    ASSERT_EQ(calls.size(), 1u);
    // The "--" ends the options, so notify-send takes the title and the text after it as plain
    // text even if they begin with a dash.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"--app-name=Korvel", "--", "Korvel：欢迎",
                                                  "如果豆包要求人工验证，我们将在这儿通知您并有消息音，要及时处理。"}));
  }
}

TEST(ConsoleProcess, PortInUseEndsWithoutServing) {
  ConsoleInstall first_install;
  // A second install has its own data root and therefore its own lock. With a shared root the
  // second start would stop at the lock with status 0 and would not get as far as the port.
  ConsoleInstall second_install;
  const int port = free_loopback_port();
  RunningConsole console(first_install, {"--no-browser", "--port", std::to_string(port)});
  ASSERT_TRUE(console.wait_ready(port)) << console.output();
  const ChildResult second = second_install.run({"--no-browser", "--port", std::to_string(port)});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.output.find("cannot listen"), std::string::npos) << second.output;
  // Its lock was released on the way out.
  process_utils::DesktopInstanceLock lock(second_install.data_root);
  EXPECT_TRUE(lock.acquire());
}

}  // namespace
}  // namespace korv::test
