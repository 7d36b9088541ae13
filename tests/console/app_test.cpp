// The HTTP application in this process on an ephemeral loopback port, over a real store in a
// temporary root: the error convention, route order, work after the answer, the connection
// pool, the LAN login and logout, and a failing start-up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "cloud/cloud_api_error.h"
#include "console/app.h"
#include "console/console_install.h"
#include "console/lan_guard.h"
#include "console/route_errors.h"
#include "store/errors.h"
#include "store/repository.h"
#include "store/repository_settings.h"
#include "store/schemas_console.h"

namespace korv::console {
namespace {

using nlohmann::json;
using test::TempDir;
using test::wait_until;

// A root that serves as data root and resource root.
class AppRoot {
 public:
  AppRoot() : dir_("korv-console-app") {
    test::write_text(dir_ / "web-ui" / "dist" / "index.html", test::ConsoleInstall::kIndexHtml);
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

class AppServer {
 public:
  explicit AppServer(AppOptions options) {
    app_ = create_app(std::move(options));
    bound_ = app_->bind("127.0.0.1", 0);
    if (bound_) thread_ = std::thread([this] { served_ = app_->serve(); });
  }
  ~AppServer() { stop(); }
  void stop() {
    app_->request_shutdown();
    if (thread_.joinable()) thread_.join();
  }
  bool wait_ready() {
    return bound_ && wait_until([&] {
             httplib::Client client("127.0.0.1", port());
             auto answer = client.Get("/api/health");
             return answer && answer->status == 200;
           });
  }
  int port() const { return app_->port(); }
  ConsoleApp& app() { return *app_; }
  bool served() const { return served_; }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port()); }

 private:
  std::unique_ptr<ConsoleApp> app_;
  bool bound_ = false;
  std::thread thread_;
  std::atomic<bool> served_{false};
};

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
  options.extra_routes = [](Routes& routes, ConsoleContext&) {
    routes.post("/test/not-found", [](const Request&, Response&) {
      map_store_errors([]() -> int { throw NotFoundError("商品不存在"); });
    });
    routes.post("/test/invalid", [](const Request&, Response&) {
      map_store_errors([]() -> int { throw ValidationError("任务组状态不允许此操作"); });
    });
    routes.post("/test/model", [](const Request& request, Response& response) {
      response.json(json{{"password_length", schemas::parse_LanAccessLogin(request.body).password.size()}});
    });
    routes.post("/test/cloud", [](const Request&, Response&) {
      map_store_and_cloud_errors([]() -> int { throw cloud::CloudApiError(503, "云端服务暂时无法连接"); });
    });
    routes.post("/test/untranslated", [](const Request&, Response&) {
      // Not the store's error kinds: a route that does not translate it lets it through.
      map_store_errors([]() -> int { throw std::runtime_error("disk layout detail /secret/path"); });
    });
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
  const std::vector<Case> cases = {
      {"/test/not-found", "", 404, "application/json", R"({"detail":"商品不存在"})"},
      {"/test/invalid", "", 422, "application/json", R"({"detail":"任务组状态不允许此操作"})"},
      {"/test/model", R"({"password":"abc","extra":1})", 200, "application/json", R"({"password_length":3})"},
      {"/test/cloud", "", 503, "application/json", R"({"detail":"云端服务暂时无法连接"})"},
      {"/test/untranslated", "", 500, "text/plain; charset=utf-8", "Internal Server Error"},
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
  EXPECT_EQ(failures["detail"][0]["loc"], json::parse(R"(["body","password"])"));
  EXPECT_FALSE(failures["detail"][0].contains("input"));
  auto unreadable = client.Post("/test/model", "not json", "application/json");
  EXPECT_EQ(unreadable->status, 422);
  EXPECT_TRUE(json::parse(unreadable->body)["detail"].is_array());

  EXPECT_EQ(json::parse(client.Get("/test/items/page")->body), json({{"route", "page"}}));
  EXPECT_EQ(json::parse(client.Get("/test/items/a1b2")->body), json({{"route", "item"}, {"item_id", "a1b2"}}));
  auto deleted = client.Delete("/test/items/a1b2");
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(deleted->body.empty());
  // The page route comes after every family: an unknown GET gets the console page.
  EXPECT_EQ(client.Get("/test/nothing/here")->body, test::ConsoleInstall::kIndexHtml);
}

TEST(ConsoleApp, LongWorkRunsAfterTheAnswerWasWritten) {
  AppRoot root;
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  AppOptions options = local_options(root);
  options.extra_routes = [release, finished](Routes& routes, ConsoleContext&) {
    routes.post("/test/slow", [release, finished](const Request&, Response& response) {
      response.json(json{{"message", "started"}}, 202);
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
  EXPECT_FALSE(*finished);
  // The connection's thread is free meanwhile.
  EXPECT_EQ(client.Get("/api/health")->status, 200);
  release->set_value();
  EXPECT_TRUE(wait_until([&] { return finished->load(); }));
}

TEST(ConsoleApp, IdleKeepAliveConnectionsOfTwoTabsDoNotStarveNewRequests) {
  AppRoot root;
  AppServer server(local_options(root));
  ASSERT_TRUE(server.wait_ready());
  // Two tabs in two browsers: six keep-alive connections each, all left idle and open.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 12; ++i) {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
    client->set_keep_alive(true);
    ASSERT_EQ(client->Get("/api/health")->status, 200);
    idle.push_back(std::move(client));
  }
  // A new connection is served while they idle, not only once their keep-alive has run out.
  auto fresh = std::async(std::launch::async, [port = server.port()] {
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Get("/api/health");
    return answer ? answer->status : -1;
  });
  ASSERT_EQ(fresh.wait_for(std::chrono::seconds(HTTP_KEEP_ALIVE_SECONDS - 2)), std::future_status::ready);
  EXPECT_EQ(fresh.get(), 200);
}

TEST(ConsoleApp, LanLoginAndLogout) {
  AppRoot root;
  AppOptions options = local_options(root);
  options.lan_bound = true;
  AppServer server(std::move(options));
  ASSERT_TRUE(server.wait_ready());
  const auto settings = server.app().context().repo().settings();
  settings.update_settings(schemas::parse_SettingsUpdate(R"({"lan_access_enabled":true,"lan_access_password":"shared-secret"})"));
  auto client = server.client();

  auto health = json::parse(client.Get("/api/health")->body);
  EXPECT_EQ(health["mode"], "lan");
  EXPECT_EQ(health["lan_access_enabled"], true);
  EXPECT_EQ(health["auth_required"], false);  // the host itself
  EXPECT_EQ(health["lan_addresses"], json(host_lan_addresses()));

  auto wrong = client.Post("/api/lan-access/login", R"({"password":"not-it"})", "application/json");
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->body, R"({"detail":"共享访问密码不正确"})");
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  auto login = client.Post("/api/lan-access/login", R"({"password":"shared-secret"})", "application/json");
  ASSERT_EQ(login->status, 200);
  EXPECT_EQ(login->body, R"({"message":"局域网访问已验证"})");
  const std::string cookie = login->get_header_value("Set-Cookie");
  const std::string prefix = "korvel_lan_session=";
  ASSERT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
  const std::string token = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  for (const char* attribute : {"HttpOnly", "Max-Age=315360000", "Path=/", "SameSite=Strict"}) {
    EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute;
  }
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("Domain"), std::string::npos);
  EXPECT_TRUE(settings.has_lan_access_session(token));

  // A second login is a further session; both stay valid.
  auto again = client.Post("/api/lan-access/login", R"({"password":"shared-secret"})", "application/json");
  ASSERT_EQ(again->status, 200);
  EXPECT_NE(again->get_header_value("Set-Cookie"), cookie);
  EXPECT_TRUE(settings.has_lan_access_session(token));

  auto logout = client.Post("/api/lan-access/logout", {{"Cookie", prefix + token}}, "", "application/json");
  ASSERT_EQ(logout->status, 200);
  EXPECT_EQ(logout->body, R"({"message":"已退出局域网访问"})");
  const std::string expired = logout->get_header_value("Set-Cookie");
  EXPECT_EQ(expired.rfind(prefix, 0), 0u);
  EXPECT_NE(expired.find("Max-Age=0"), std::string::npos);
  EXPECT_NE(expired.find("Path=/"), std::string::npos);
  EXPECT_FALSE(settings.has_lan_access_session(token));
  // From the host, logout without any session still answers 200.
  EXPECT_EQ(client.Post("/api/lan-access/logout", "", "application/json")->status, 200);
}

TEST(ConsoleApp, FailingStartUpStepMeansNothingIsServed) {
  AppRoot root;
  // The store file cannot be created: the schema set-up, the first step, fails.
  std::filesystem::create_directories(root.path() / "data" / "app" / "korvel.db" / "in-the-way");
  AppServer server(local_options(root));
  server.stop();
  EXPECT_FALSE(server.served());
}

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
