#pragma once
// The console application in this test process on an ephemeral loopback port, over a real store
// in a temporary root that serves as data root and resource root; a recorder of route handlers
// for the requests a loopback test cannot send (another machine's peer address); and the table
// runner the route tests share.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "console/app.h"
#include "support/console_install.h"
#include "console/context.h"
#include "console/http.h"
#include "store/repository.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace korv::test {

class RoutesApp {
 public:
  // `extra_routes`: test routes registered after the route families; `adjust` may change the
  // options further (the HTTP server's limits, for one).
  explicit RoutesApp(std::function<void(console::Routes&, console::ConsoleContext&)> extra_routes = {},
                     std::function<void(console::AppOptions&)> adjust = {})
      : root_("korv-routes") {
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::copy_file(std::filesystem::path(KORV_TEST_SOURCE_DIR) / "resources" / "config" / "doubao_watermark_extension.json",
                               root_ / "config" / "doubao_watermark_extension.json");
    console::AppOptions options;
    options.root = root_.path();
    options.start_worker = false;
    options.lan_bound = false;
    options.extra_routes = std::move(extra_routes);
    // Route tests see no claims of their own: the scheduler's loop runs only where a test asks,
    // and a run is then the real korvel's, never a second copy of the test program.
    options.publication_executable = korvel_executable();
    options.run_publication_scheduler = false;
    options.run_script_runner = false;
    if (adjust) adjust(options);
    app_ = console::create_app(std::move(options));
    if (app_->bind("127.0.0.1", 0)) thread_ = std::thread([this] { app_->serve(); });
    ready_ = wait_until([&] {
      auto answer = client().Get("/api/health");
      return answer && answer->status == 200;
    });
  }
  ~RoutesApp() { stop(); }
  // Shuts the console down as its exit would (the lifespan's shutdown included); the context and
  // the store stay readable.
  void stop() {
    app_->request_shutdown();
    if (thread_.joinable()) thread_.join();
  }

  bool ready() const { return ready_; }
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path app_root() const { return root_ / "data" / "app"; }
  const SchedulerRepository& repo() { return app_->context().repo(); }
  console::ConsoleContext& context() { return app_->context(); }
  test::HttpClient client() const { return test::HttpClient("127.0.0.1", app_->port()); }
  int port() const { return app_->port(); }

 private:
  TempDir root_;
  std::unique_ptr<console::ConsoleApp> app_;
  std::thread thread_;
  bool ready_ = false;
};

// Route handlers as registered, called with a request the test builds.
class RecordedRoutes final : public console::Routes {
 public:
  void get(const std::string& pattern, console::RouteHandler handler) override { plain_["GET " + pattern] = std::move(handler); }
  void post(const std::string& pattern, console::RouteHandler handler) override { plain_["POST " + pattern] = std::move(handler); }
  void put(const std::string& pattern, console::RouteHandler handler) override { plain_["PUT " + pattern] = std::move(handler); }
  void patch(const std::string& pattern, console::RouteHandler handler) override { plain_["PATCH " + pattern] = std::move(handler); }
  void del(const std::string& pattern, console::RouteHandler handler) override { plain_["DELETE " + pattern] = std::move(handler); }
  void post_upload(const std::string& pattern, console::UploadRouteHandler handler) override {
    uploads_["POST " + pattern] = std::move(handler);
  }

  const console::RouteHandler& route(const std::string& key) const { return plain_.at(key); }
  const console::UploadRouteHandler& upload(const std::string& key) const { return uploads_.at(key); }

 private:
  std::map<std::string, console::RouteHandler> plain_;
  std::map<std::string, console::UploadRouteHandler> uploads_;
};

// One row of a route table: a request and the answer it must get. An empty `body` expectation
// checks only the status; `detail` checks {"detail": detail} exactly.
struct RouteCase {
  std::string method;
  std::string path;
  std::string request_body;
  int status;
  std::optional<std::string> detail;
};

inline std::optional<test::HttpResult> send(test::HttpClient& client, const RouteCase& c) {
  if (c.method == "GET") return client.Get(c.path.c_str());
  if (c.method == "DELETE") return client.Delete(c.path.c_str());
  if (c.method == "PUT") return client.Put(c.path.c_str(), c.request_body, "application/json");
  return client.Post(c.path.c_str(), c.request_body, "application/json");
}

inline void run_route_table(test::HttpClient& client, const std::vector<RouteCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.request_body);
    auto answer = send(client, c);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.detail) {
      EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json({{"detail", *c.detail}}));
    }
  }
}

// The 422 answer of a refused request model: its first failure's location.
inline nlohmann::json first_failure_loc(const std::string& body) {
  const auto answer = nlohmann::json::parse(body);
  if (!answer["detail"].is_array() || answer["detail"].empty()) return nullptr;
  return answer["detail"][0]["loc"];
}

}  // namespace korv::test
