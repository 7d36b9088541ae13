// The HTTP application in this process on an ephemeral loopback port, over a real store in a
// temporary root: the error convention, route order, work after the answer, the connection
// pool, the LAN login and logout, and a failing start-up.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "support/http_client.h"
#include "cloud/cloud_api_error.h"
#include "console/app.h"
#include "support/console_install.h"
#include "console/lan_guard.h"
#include "console/login_throttle.h"
#include "console/routes/route_errors.h"
#include "console/startup_recovery.h"
#include "console/supervisor.h"
#include "store/db/database.h"
#include "store/base/errors.h"
#include "support/files.h"
#include "support/pictures.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"
#include "store/requests/catalogue_requests.h"
#include "store/requests/console_requests.h"

namespace korv::console {
namespace {

using nlohmann::json;
using test::TempDir;
using test::wait_until;

// A root that serves as data root and resource root.
class AppRoot {
 public:
  // Writes the console page up front, because the fallback route answers unknown GET paths with
  // exactly this file.
  AppRoot() : dir_("korv-console-app") {
    test::write_file(dir_ / "web-ui" / "dist" / "index.html", test::ConsoleInstall::kIndexHtml);
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Runs a ConsoleApp on a thread of its own for the length of a test. The constructor binds before
// it starts the thread, so port() is valid as soon as it returns; the destructor asks for shutdown
// and joins. Requests should wait for wait_ready(), since a bound port does not yet mean that
// serve() is answering.
class AppServer {
 public:
  explicit AppServer(AppOptions options) {
    app_ = create_app(std::move(options));
    // Port 0 lets the operating system choose a free port, so tests do not collide.
    bound_ = app_->bind("127.0.0.1", 0);
    if (bound_) thread_ = std::thread([this] { served_ = app_->serve(); });
  }
  ~AppServer() { stop(); }
  // May run twice, once from a test and again from the destructor: after the first join the thread
  // is no longer joinable. It may also run before the thread has reached serve(), which works
  // because a shutdown request made early is remembered.
  void stop() {
    app_->request_shutdown();
    if (thread_.joinable()) thread_.join();
  }
  // Gives up at once when binding failed, since no amount of polling would help. Each attempt uses
  // a new client, so a refused connection does not affect the next one.
  bool wait_ready() {
    return bound_ && wait_until([&] {
             test::HttpClient client("127.0.0.1", port());
             auto answer = client.Get("/api/health");
             return answer && answer->status == 200;
           });
  }
  int port() const { return app_->port(); }
  ConsoleApp& app() { return *app_; }
  // Holds what serve() returned, and so is true only after serving has ended. Read it after
  // stop(), which joins the thread.
  bool served() const { return served_; }
  test::HttpClient client() const { return test::HttpClient("127.0.0.1", port()); }

 private:
  std::unique_ptr<ConsoleApp> app_;
  bool bound_ = false;
  std::thread thread_;
  // Written on the serving thread and read from the test's thread, hence atomic.
  std::atomic<bool> served_{false};
};

// The base for the tests: no worker process and no LAN binding. Tests that need the LAN login
// switch lan_bound on afterwards.
AppOptions local_options(const AppRoot& root) {
  AppOptions options;
  options.root = root.path();
  options.start_worker = false;
  options.lan_bound = false;
  return options;
}

TEST(ConsoleApp, ErrorConventionAndRouteOrder) {
  AppRoot root;
  AppOptions options = local_options(root);
  // Adds routes that do nothing but fail or answer in one particular way, so each error kind
  // passes through the real application's handling without needing real data.
  options.extra_routes = [](Routes& routes, ConsoleContext&) {
    routes.post("/test/not-found", [](const Request&, Response&) {
      // The return type is spelled out because the body only throws, and the lambda would
      // otherwise be deduced as returning void.
      map_store_errors([]() -> int { throw NotFoundError("商品不存在"); });
    });
    routes.post("/test/invalid", [](const Request&, Response&) {
      map_store_errors([]() -> int { throw ValidationError("任务组状态不允许此操作"); });
    });
    routes.post("/test/model", [](const Request& request, Response& response) {
      // Answers with the length only, which proves that the body was parsed without sending the
      // password back.
      response.json(json{{"password_length", schemas::parse_LanAccessLogin(request.body).password.size()}});
    });
    routes.post("/test/cloud", [](const Request&, Response&) {
      map_store_and_cloud_errors([]() -> int { throw cloud::CloudApiError(503, "云端服务暂时无法连接"); });
    });
    routes.post("/test/untranslated", [](const Request&, Response&) {
      // Not the store's error kinds: a route that does not translate it lets it through.
      map_store_errors([]() -> int { throw std::runtime_error("disk layout detail /secret/path"); });
    });
    // Thrown outside the mapping helpers, so it is the application's own last handler that has to
    // turn the system error into an answer.
    routes.post("/test/disk-full", [](const Request&, Response&) {
      throw std::system_error(ENOSPC, std::generic_category(), "cannot write /data/app/products/x.png");
    });
    routes.post("/test/file-error", [](const Request&, Response&) {
      throw std::filesystem::filesystem_error("rename", "/secret/a", "/secret/b", std::make_error_code(std::errc::permission_denied));
    });
    // Registered before the pattern below it, which would also match the word page as an item_id.
    // The two GET requests near the end check that the literal route wins and that other ids still
    // reach the pattern.
    routes.get("/test/items/page", [](const Request&, Response& response) { response.json(json{{"route", "page"}}); });
    routes.get("/test/items/{item_id}", [](const Request& request, Response& response) {
      response.json(json{{"route", "item"}, {"item_id", request.path_param("item_id")}});
    });
    routes.del("/test/items/{item_id}", [](const Request&, Response& response) { response.no_content(); });
  };
  AppServer server(std::move(options));
  ASSERT_TRUE(server.wait_ready());
  auto client = server.client();

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string content_type;
    std::string answer;
  };
  // Translated errors answer as JSON with a detail text, untranslated ones as plain text with
  // status 500. The unknown key extra is ignored, and the password abc gives the length 3. The
  // runtime_error's message mentions a path, so its answer is the fixed phrase only.
  const std::vector<Case> cases = {
      {"/test/not-found", "", 404, "application/json", R"({"detail":"商品不存在"})"},
      {"/test/invalid", "", 422, "application/json", R"({"detail":"任务组状态不允许此操作"})"},
      {"/test/model", R"({"password":"abc","extra":1})", 200, "application/json", R"({"password_length":3})"},
      {"/test/cloud", "", 503, "application/json", R"({"detail":"云端服务暂时无法连接"})"},
      {"/test/untranslated", "", 500, "text/plain; charset=utf-8", "Internal Server Error"},
      // The cause the operating system gave, never the paths of the error's own message.
      {"/test/disk-full", "", 500, "text/plain; charset=utf-8", "No space left on device"},
      {"/test/file-error", "", 500, "text/plain; charset=utf-8", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = client.Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(answer->body, c.answer);
  }

  // A refused model: the list of failed fields, never the submitted value.
  auto refused = client.Post("/test/model", R"({"password":""})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  const json failures = json::parse(refused->body);
  ASSERT_TRUE(failures["detail"].is_array());
  ASSERT_EQ(failures["detail"].size(), 1u);
  // The location names the body and then the field, so a form can show the failure beside the
  // right input.
  EXPECT_EQ(failures["detail"][0]["loc"], json::parse(R"(["body","password"])"));
  EXPECT_FALSE(failures["detail"][0].contains("input"));
  // A body that is not JSON gets the same shape as a refused field, a list under detail, so a
  // caller needs only one way to read a 422.
  auto unreadable = client.Post("/test/model", "not json", "application/json");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 422);
  EXPECT_TRUE(json::parse(unreadable->body)["detail"].is_array());

  EXPECT_EQ(json::parse(test::answered(client.Get("/test/items/page")).body), json({{"route", "page"}}));
  EXPECT_EQ(json::parse(test::answered(client.Get("/test/items/a1b2")).body), json({{"route", "item"}, {"item_id", "a1b2"}}));
  auto deleted = client.Delete("/test/items/a1b2");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(deleted->body.empty());
  // The page route comes after every family: an unknown GET gets the console page.
  EXPECT_EQ(test::answered(client.Get("/test/nothing/here")).body, test::ConsoleInstall::kIndexHtml);
}

TEST(ConsoleApp, LongWorkRunsAfterTheAnswerWasWritten) {
  AppRoot root;
  // Shared, because the route handler is stored and has to be copyable, while a promise can only
  // be moved. The test and the background work also need to reach the same promise.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  AppOptions options = local_options(root);
  options.extra_routes = [release, finished](Routes& routes, ConsoleContext&) {
    routes.post("/test/slow", [release, finished](const Request&, Response& response) {
      response.json(json{{"message", "started"}}, 202);
      // Work set here runs once the answer has been written. It blocks on the promise, which makes
      // the order visible without relying on time. get_future() may be called only once per
      // promise, so this route can serve a single request.
      response.after_answer = [release, finished] {
        release->get_future().wait();
        *finished = true;
      };
    });
  };
  AppServer server(std::move(options));
  ASSERT_TRUE(server.wait_ready());
  auto client = server.client();
  // The answer arrives while the work is still held back.
  auto answer = client.Post("/test/slow", "", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, R"({"message":"started"})");
  // Certain at this point, since the promise has not been fulfilled yet.
  EXPECT_FALSE(*finished);
  // The connection's thread is free meanwhile.
  EXPECT_EQ(test::answered(client.Get("/api/health")).status, 200);
  // Has to come before the server is stopped, as the held work can end only after this.
  release->set_value();
  EXPECT_TRUE(wait_until([&] { return finished->load(); }));
}

TEST(ConsoleApp, IdleKeepAliveConnectionsOfTwoTabsDoNotStarveNewRequests) {
  AppRoot root;
  AppServer server(local_options(root));
  ASSERT_TRUE(server.wait_ready());
  // Two tabs in two browsers: six keep-alive connections each, all left open and idle, and
  // then one more connection. Each must be served while the earlier ones idle, not only once
  // their keep-alive has run out.
  std::vector<std::unique_ptr<test::HttpClient>> clients;
  // Two tabs with six connections each make 12, and the thirteenth is the additional one.
  for (int i = 0; i < 13; ++i) {
    // Every client stays in the vector until the test ends, which keeps its connection open after
    // the answer.
    clients.push_back(std::make_unique<test::HttpClient>("127.0.0.1", server.port()));
    // The raw pointer stays valid when the vector grows, because only the unique_ptr moves and not
    // the client it owns.
    test::HttpClient* client = clients.back().get();
    auto status = std::async(std::launch::async, [client] {
      auto answer = client->Get("/api/health");
      return answer ? answer->status : -1;
    });
    // Two seconds less than the keep-alive time. A request that had to wait for an earlier
    // connection to time out would arrive too late and fail here, with the connection's index in
    // the message.
    ASSERT_EQ(status.wait_for(std::chrono::seconds(HTTP_KEEP_ALIVE_SECONDS - 2)), std::future_status::ready) << i;
    EXPECT_EQ(status.get(), 200);
  }
}

TEST(ConsoleApp, LanLoginAndLogout) {
  AppRoot root;
  AppOptions options = local_options(root);
  options.lan_bound = true;
  AppServer server(std::move(options));
  ASSERT_TRUE(server.wait_ready());
  const auto settings = server.app().context().repo().settings();
  // Changed through the running application's own repository, so the setting takes effect without
  // a restart.
  settings.update_settings(schemas::parse_SettingsUpdate(R"({"lan_access_enabled":true,"lan_access_password":"shared-secret"})"));
  auto client = server.client();

  auto health = json::parse(test::answered(client.Get("/api/health")).body);
  EXPECT_EQ(health["mode"], "lan");
  EXPECT_EQ(health["lan_access_enabled"], true);
  EXPECT_EQ(health["auth_required"], false);  // the host itself
  EXPECT_EQ(health["lan_addresses"], json(host_lan_addresses()));

  auto wrong = client.Post("/api/lan-access/login", R"({"password":"not-it"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->body, R"({"detail":"共享访问密码不正确"})");
  // A refused login must not hand out a cookie, not even an empty one.
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  auto login = client.Post("/api/lan-access/login", R"({"password":"shared-secret"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  EXPECT_EQ(login->body, R"({"message":"局域网访问已验证"})");
  const std::string cookie = login->get_header_value("Set-Cookie");
  const std::string prefix = "korvel_lan_session=";
  // rfind with position 0 looks only at the start, so this checks that the cookie begins with the
  // session's name.
  ASSERT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
  // Takes the text between the prefix and the first semicolon, which is where the attributes
  // begin.
  const std::string token = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  EXPECT_EQ(token.size(), 43u);
  // The alphabet is the URL-safe one and has no equals sign, so the token can stand in a cookie
  // without quoting and any padding would fail here.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Max-Age is in seconds: 315360000 is 3650 days of 86400 seconds. HttpOnly keeps page scripts
  // from reading the token, and SameSite=Strict keeps the browser from sending it with requests
  // that other sites start.
  for (const char* attribute : {"HttpOnly", "Max-Age=315360000", "Path=/", "SameSite=Strict"}) {
    EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute;
  }
  // The console is served over plain http here, and browsers do not generally return a Secure
  // cookie over http, so the login would not last. Without Domain the cookie goes back only to the
  // host that set it.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("Domain"), std::string::npos);
  EXPECT_TRUE(settings.has_lan_access_session(token));

  // A second login is a further session; both stay valid.
  auto again = client.Post("/api/lan-access/login", R"({"password":"shared-secret"})", "application/json");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200);
  // Every login gets a token of its own, so signing in on one device does not end the session on
  // another.
  EXPECT_NE(again->get_header_value("Set-Cookie"), cookie);
  EXPECT_TRUE(settings.has_lan_access_session(token));

  // Sends the first login's token explicitly, so it is that session which is closed.
  auto logout = client.Post("/api/lan-access/logout", {{"Cookie", prefix + token}}, "", "application/json");
  ASSERT_TRUE(logout);
  ASSERT_EQ(logout->status, 200);
  EXPECT_EQ(logout->body, R"({"message":"已退出局域网访问"})");
  const std::string expired = logout->get_header_value("Set-Cookie");
  EXPECT_EQ(expired.rfind(prefix, 0), 0u);
  // Max-Age=0 makes the browser drop the cookie at once. Name and path must equal those of the
  // login cookie, or the browser would treat it as a different one and keep the old.
  EXPECT_NE(expired.find("Max-Age=0"), std::string::npos);
  EXPECT_NE(expired.find("Path=/"), std::string::npos);
  // The session is also gone from the store, so a copy of the token kept elsewhere no longer
  // works.
  EXPECT_FALSE(settings.has_lan_access_session(token));
  // From the host, logout without any session still answers 200.
  EXPECT_EQ(test::answered(client.Post("/api/lan-access/logout", "", "application/json")).status, 200);
}

TEST(LoginThrottle, DelaysGrowAfterFiveFailuresAndASuccessClearsThem) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The throttle reads the time through this lambda, which refers to the local now. Moving now
  // forward replaces sleeping and makes the limits exact to the millisecond.
  LoginThrottle throttle([&now] { return now; });
  using std::chrono::seconds;
  // The free failures are all allowed with no time passing between them; only the state after the
  // last one imposes a delay.
  for (int i = 0; i < LOGIN_FREE_FAILURES; ++i) {
    ASSERT_TRUE(throttle.may_try("10.0.0.7")) << i;
    throttle.failed("10.0.0.7");
  }
  // From here each attempt waits for its delay after the last failure: 1, 2, 4 ... 30 s.
  for (const int delay : {1, 2, 4, 8, 16, 30, 30}) {
    now += seconds(delay) - std::chrono::milliseconds(1);
    EXPECT_FALSE(throttle.may_try("10.0.0.7")) << delay;
    EXPECT_TRUE(throttle.may_try("10.0.0.8"));  // another peer is not slowed
    now += std::chrono::milliseconds(1);
    EXPECT_TRUE(throttle.may_try("10.0.0.7")) << delay;
    throttle.failed("10.0.0.7");
  }
  // A minute without failures clears the record.
  now += seconds(60);
  EXPECT_TRUE(throttle.may_try("10.0.0.7"));
  for (int i = 0; i < LOGIN_FREE_FAILURES; ++i) throttle.failed("10.0.0.7");
  // Time has not moved since the failures, so the first delay is still running.
  EXPECT_FALSE(throttle.may_try("10.0.0.7"));
  // A success lifts the delay immediately, with no time passing.
  throttle.succeeded("10.0.0.7");
  EXPECT_TRUE(throttle.may_try("10.0.0.7"));
}

TEST(ConsoleApp, RepeatedWrongLanPasswordsAreSlowed) {
  AppRoot root;
  AppOptions options = local_options(root);
  options.lan_bound = true;
  AppServer server(std::move(options));
  ASSERT_TRUE(server.wait_ready());
  server.app().context().repo().settings().update_settings(
      schemas::parse_SettingsUpdate(R"({"lan_access_enabled":true,"lan_access_password":"shared-secret"})"));
  auto client = server.client();
  // Five wrong attempts use up the free failures, so each still gets an ordinary 401 and the delay
  // begins after the fifth.
  for (int i = 0; i < 5; ++i) {
    auto wrong = client.Post("/api/lan-access/login", R"({"password":"guess"})", "application/json");
    EXPECT_EQ(wrong->status, 401) << i;
  }
  // Right away even the right password gets the refusal: it is not looked at yet.
  auto early = client.Post("/api/lan-access/login", R"({"password":"shared-secret"})", "application/json");
  // Status and text are the same as for a wrong password, so the answer does not reveal that the
  // attempt was held back.
  EXPECT_EQ(early->status, 401);
  EXPECT_EQ(early->body, R"({"detail":"共享访问密码不正确"})");
  // Once the delay has passed it is judged again.
  EXPECT_TRUE(wait_until([&] {
    // Polls with the right password until the delay, counted from the fifth failure, is over. If
    // attempts turned away early counted as failures themselves, the polling could keep pushing
    // that moment back.
    return client.Post("/api/lan-access/login", R"({"password":"shared-secret"})", "application/json")->status == 200;
  }));
}

TEST(ConsoleApp, FailingStartUpStepMeansNothingIsServed) {
  AppRoot root;
  // The store file cannot be created: the schema set-up, the first step, fails.
  std::filesystem::create_directories(root.path() / "data" / "app" / "korvel.db" / "in-the-way");
  AppServer server(local_options(root));
  // Joins the serving thread first, so that served() below is the final result and not a value
  // read too early.
  server.stop();
  EXPECT_FALSE(server.served());
}

TEST(StartupRecovery, OnlyTolerantStepsSkipFileAndStoreErrors) {
  AppRoot root;
  // The same directory serves as data root and resource root, as in the other tests of this file.
  ConsoleContext context(ContextOptions{root.path(), root.path(), false, false, false, true});
  std::vector<std::string> ran;
  // Builds a step that records its name before it runs its body, so a step that throws still shows
  // up in ran. Name and body are copied into the step because it outlives this call; ran is shared
  // by reference.
  const auto step = [&](std::string name, StepFailure failure, std::function<void()> body = {}) {
    return RecoveryStep{name, failure, [&ran, name, body](ConsoleContext&) {
                          ran.push_back(name);
                          if (body) body();
                        }};
  };
  // A filesystem_error is a kind of system_error, whereas write_refused below throws the base
  // class itself. Tolerance has to cover both, so both are tried.
  const auto file_error = [] {
    throw std::filesystem::filesystem_error("gone", std::make_error_code(std::errc::no_such_file_or_directory));
  };
  // What atomic_write_file throws when the disk refuses a file.
  const auto write_refused = [] { throw std::system_error(ENOSPC, std::generic_category(), "cannot write"); };
  // Code 5 is SQLite's busy result, which another connection holding the lock can cause for a
  // short time.
  const auto store_busy = [] { throw SqliteOperationalError(5, "database is locked"); };
  const auto refusal = [] { throw ValidationError("x"); };
  using enum StepFailure;

  // Three tolerant steps fail in three different ways, and the last step still runs. The recorded
  // order shows that none was skipped or repeated.
  run_startup_recovery(context, {step("a", tolerates_file_and_store, file_error), step("b", tolerates_file_and_store, store_busy),
                                 step("w", tolerates_file_and_store, write_refused), step("c", stops_the_start)});
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "w", "c"}));

  struct Case {
    StepFailure failure;
    std::function<void()> error;
  };
  // The same three errors end the start when the step is marked stops_the_start. The fourth pair
  // shows the other limit: a ValidationError ends it even in a tolerant step, because tolerance
  // covers file and store errors only.
  for (const auto& c : std::vector<Case>{{stops_the_start, file_error}, {stops_the_start, store_busy},
                                         {stops_the_start, write_refused}, {tolerates_file_and_store, refusal}}) {
    ran.clear();
    EXPECT_ANY_THROW(run_startup_recovery(context, {step("first", c.failure, c.error), step("second", stops_the_start)}));
    // The second step must not have run, so the list ends with the one that failed.
    EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
  }

  // The console's own list: the schema first, the tolerant steps where they belong.
  const auto steps = startup_recovery_steps();
  // Fatal on purpose, since front() on an empty vector is undefined.
  ASSERT_FALSE(steps.empty());
  // Later steps work on the store, so its schema has to exist before them.
  EXPECT_EQ(steps.front().name, "initialize");
  std::vector<std::string> tolerant;
  for (const auto& s : steps) {
    if (s.failure == tolerates_file_and_store) tolerant.push_back(s.name);
  }
  // Compared as a complete list in order: making another step tolerant, or renaming one of these,
  // has to be repeated here.
  EXPECT_EQ(tolerant, (std::vector<std::string>{"mark_missing_video_asset_thumbnail_sources", "ensure_product_image_compression",
                                                "remove_crash_leftovers", "release_orphan_publication_browsers"}));
  // And it runs on a fresh root.
  run_startup_recovery(context, steps);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "data" / "app" / "korvel.db"));
}

TEST(StartupRecovery, CrashLeftoversAreRemovedAndNothingRegistered) {
  AppRoot root;
  ConsoleContext context(ContextOptions{root.path(), root.path(), false, false, false, true});
  // Creates the tables now, because the product and its image are stored before the recovery steps
  // run.
  context.database().initialize();
  const auto& catalogue = context.repo().catalogue();
  const std::string product = catalogue.create_product(schemas::parse_ProductCreate(R"({"name":"台灯"})"))["id"];
  const std::filesystem::path kept_image = catalogue.add_product_image(product, "a.png", "image/png", testing::picture(8, 8), "main")["stored_path"];
  const auto app = root.path() / "data" / "app";
  // One hour before the context started. The start time separates what an earlier run left behind
  // from what this run has written.
  const auto old = context.started_at() - std::chrono::hours(1);
  // Writes a file and, if asked, sets its time back to before the start. Otherwise it keeps its
  // current time and looks like work in progress.
  const auto make = [&](const std::filesystem::path& file, bool is_old) {
    test::write_file(file, "leftover");
    if (is_old) std::filesystem::last_write_time(file, old);
    return file;
  };
  struct Case {
    std::filesystem::path file;
    bool removed;
  };
  // The pairs differ in one respect each. An old .part file goes while a new one stays, and the
  // same holds for unregistered pictures in the product's folder. clip.mp4 and console.tmp are
  // just as old but stay, so age alone is not enough to remove a file.
  const std::vector<Case> cases = {
      {make(app / "videos" / ".uploads" / "0123.part", true), true},
      {make(app / "videos" / ".uploads" / "4567.part", false), false},  // an upload of this start
      {make(app / "products" / product / "orphan.png", true), true},
      {make(app / "products" / product / "fresh.png", false), false},
      {make(app / ".script-provider.json.0123456789ab.tmp", true), true},
      {make(app / "logs" / ".a.log.moving-12-3", true), true},
      {make(app / "videos" / "p" / "clip.mp4", true), false},
      {make(app / "logs" / "console.tmp", true), false},
      {kept_image, false},
  };
  // Made as old as the orphan in the same folder, so only its entry in the catalogue can be what
  // saves it.
  std::filesystem::last_write_time(kept_image, old);
  run_startup_recovery(context, startup_recovery_steps());
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.file), !c.removed) << c.file;
  // The catalogue must still lead to the same file, which shows that the clean-up left the record
  // as well as the picture intact.
  EXPECT_EQ(catalogue.get_product_image_path(json::parse(catalogue.get_product(product).dump())["images"][0]["id"].get<std::string>()),
            kept_image);
}

TEST(SupervisorLoops, CycleWaitAndStop) {
  AppRoot root;
  ConsoleContext context(ContextOptions{root.path(), root.path(), false, false, false, true});
  StopEvent stop;
  // Atomic, because the loops count on their own threads while the test reads.
  std::atomic<int> steady{0};
  std::atomic<int> failing{0};
  SupervisorLoops loops;
  // The last argument shortens the pause between cycles to 5 ms, so several cycles pass quickly.
  loops.start({{"steady", [&](ConsoleContext&) { ++steady; }},
               {"failing", [&](ConsoleContext&) {
                  ++failing;
                  throw std::runtime_error("cycle failed");
                }}},
              context, stop, std::chrono::milliseconds(5));
  // A failing cycle is reported and its loop keeps going.
  EXPECT_TRUE(wait_until([&] { return steady >= 3 && failing >= 3; }));
  // Must come before the waits below: the loops run until the event is set, and waiting first
  // would never return.
  stop.set();
  loops.wait_for("failing");
  loops.wait_for("steady");
  // Read after both loops have ended. The count must not change any more, and wait_for_all() has
  // to accept loops that were already waited for.
  const int after_stop = steady;
  loops.wait_for_all();
  EXPECT_EQ(steady, after_stop);
  // The names remain after the stop, in the order in which the loops were started and not the
  // order in which they were waited for.
  EXPECT_EQ(loops.names(), (std::vector<std::string>{"steady", "failing"}));

  // The console's loops: the worker's only with a worker.
  std::vector<std::string> with_worker, without_worker;
  for (const auto& loop : console_supervisor_loops(true)) with_worker.push_back(loop.name);
  for (const auto& loop : console_supervisor_loops(false)) without_worker.push_back(loop.name);
  // Leaving out the worker removes only its own supervision; the other two loops keep their order.
  EXPECT_EQ(with_worker, (std::vector<std::string>{LOOP_WORKER_SUPERVISION, LOOP_SCRIPT_RUNNER_SUPERVISION, LOOP_PUBLICATION_SCHEDULER}));
  EXPECT_EQ(without_worker, (std::vector<std::string>{LOOP_SCRIPT_RUNNER_SUPERVISION, LOOP_PUBLICATION_SCHEDULER}));
}

TEST(SupervisorLoops, StopEndsTheFiveSecondWaitAtOnce) {
  AppRoot root;
  ConsoleContext context(ContextOptions{root.path(), root.path(), false, false, false, true});
  StopEvent stop;
  std::atomic<int> cycles{0};
  SupervisorLoops loops;
  // No interval is given, so the default pause applies, the five seconds in the test's name.
  loops.start({{"one", [&](ConsoleContext&) { ++cycles; }}}, context, stop);
  // The first cycle runs right away and not after a pause. Once it is counted, the loop goes into
  // its long wait, which is the state to be interrupted.
  ASSERT_TRUE(wait_until([&] { return cycles == 1; }));
  auto joined = std::async(std::launch::async, [&] {
    stop.set();
    loops.wait_for_all();
  });
  // Three seconds is less than the five-second pause, so a loop that slept to the end of its pause
  // would miss the limit.
  EXPECT_EQ(joined.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // Waking up for the stop must not be taken for the end of the pause, or one more cycle would
  // run.
  EXPECT_EQ(cycles, 1);
}

// A shutdown asked for between bind() and serve() is remembered, so serve() returns instead of
// blocking for good. It still returns true, because an early stop is not a failure.
// AppServer::stop() depends on this when it overtakes its own serving thread.
TEST(ConsoleApp, ShutdownBeforeServingReturnsAtOnce) {
  AppRoot root;
  auto app = create_app(local_options(root));
  ASSERT_TRUE(app->bind("127.0.0.1", 0));
  app->request_shutdown();
  EXPECT_TRUE(app->serve());
  EXPECT_TRUE(app->exit_requested());
}

}  // namespace
}  // namespace korv::console
