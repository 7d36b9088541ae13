// Routes of the console itself: health, LAN login and logout, the application's exit and the
// two console-page notifications.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/http_transport.h"
#include "console/lan_guard.h"
#include "console/routes/route_families.h"
#include "store/base/ids.h"
#include "store/base/program_version.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"
#include "store/requests/console_requests.h"

namespace korv::console {

namespace {

constexpr std::chrono::milliseconds kExitDelay{350};

std::string base64url_without_padding(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = byte(i) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
  }
  return out;
}

std::string new_lan_session_token() { return base64url_without_padding(random_bytes(32)); }

std::string session_cookie(const std::string& token) {
  return std::string(LAN_SESSION_COOKIE) + "=" + token + "; HttpOnly; Max-Age=" +
         std::to_string(LAN_SESSION_COOKIE_MAX_AGE) + "; Path=/; SameSite=Strict";
}

std::string expired_session_cookie() {
  return std::string(LAN_SESSION_COOKIE) +
         "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=Strict";
}

}  // namespace

void register_health_route(Routes& routes, ConsoleContext& context) {
  routes.get("/api/health", [&context](const Request& request, Response& response) {
    const bool lan_bound = context.lan_bound();
    const bool auth_required =
        lan_bound && !is_loopback_client(request.peer_address) &&
        !session_is_valid(request.cookie(LAN_SESSION_COOKIE),
                          [&](const std::string& token) { return context.repo().settings().has_lan_access_session(token); });
    nlohmann::ordered_json answer;
    answer["status"] = "ok";
    answer["mode"] = lan_bound ? "lan" : "local";
    answer["version"] = std::string(PROGRAM_VERSION);
    answer["lan_access_enabled"] = lan_bound;
    answer["auth_required"] = auth_required;
    answer["lan_addresses"] = lan_bound ? host_lan_addresses() : std::vector<std::string>{};
    response.json(answer);
  });
}

void register_lan_access_routes(Routes& routes, ConsoleContext& context) {
  routes.post("/api/lan-access/login", [&context](const Request& request, Response& response) {
    const auto body = schemas::parse_LanAccessLogin(request.body);
    if (!context.lan_bound()) raise_http(409, "局域网访问尚未启用；请先在主机设置中开启并重启应用");
    const auto settings = context.repo().settings();
    const std::string peer = request.peer_address.value_or("");
    LoginThrottle& throttle = context.lan_login_throttle();
    // Too soon after repeated failures: refused as a wrong password, the password unread.
    if (!throttle.may_try(peer)) raise_http(401, "共享访问密码不正确");
    if (!settings.verify_lan_access_password(body.password)) {
      throttle.failed(peer);
      raise_http(401, "共享访问密码不正确");
    }
    throttle.succeeded(peer);
    const std::string token = new_lan_session_token();
    settings.create_lan_access_session(token);
    response.json(nlohmann::ordered_json{{"message", "局域网访问已验证"}});
    response.set_header("Set-Cookie", session_cookie(token));
  });

  routes.post("/api/lan-access/logout", [&context](const Request& request, Response& response) {
    context.repo().settings().delete_lan_access_session(request.cookie(LAN_SESSION_COOKIE).value_or(""));
    response.json(nlohmann::ordered_json{{"message", "已退出局域网访问"}});
    response.set_header("Set-Cookie", expired_session_cookie());
  });
}

void register_application_routes(Routes& routes, ConsoleContext& context) {
  routes.post("/api/application/exit", [&context](const Request&, Response& response) {
    response.json(nlohmann::ordered_json{{"message", "Local application is shutting down"}});
    // After the answer: the worker's stop (with its grace), then the end of the process. The
    // lifespan's shutdown does not run, so publication children keep running.
    response.after_answer = [&context] {
      try {
        context.stop_worker();
      } catch (...) {
        // The process ends in any case; a worker that resisted is killed by the controller.
      }
      context.end_process_after(kExitDelay, 0);
    };
  });
  routes.post("/api/application/console-opened", [](const Request&, Response& response) {
    response.json(nlohmann::ordered_json{{"worker_started", false}});
  });
  routes.post("/api/application/console-closed", [](const Request&, Response& response) {
    response.json(nlohmann::ordered_json{{"message", "Console page closed; background automation remains active"}});
  });
}

}  // namespace korv::console
