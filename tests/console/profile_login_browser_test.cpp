// Profile-login windows end to end: the real korvel console starts its own executable as the
// window child. The automated form drives headless chromium to a local HTTPS page standing in
// for the Doubao chat (its host mapped by the browser test switches); the native form starts a
// recording stub browser. In both, the window's lease is gone once the window has closed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/browser_env.h"
#include "support/profile_console.h"
#include "console/profile_login.h"
#include "support/app_fixture.h"
#include "platform/proc.h"
#include "store/profiles/managed_extension.h"
#include "store/profiles/profile_sessions.h"
#include "store/runtime/profile_browser.h"
#include "support/fake_server.h"

namespace korv::console {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFakeChatPage = "<!doctype html><title>豆包</title><p id=chat>fake doubao chat</p>";

// The Doubao chat on 127.0.0.1 over TLS with a certificate made for its host name.
class FakeDoubao {
 public:
  FakeDoubao() : server_({.tls = true, .host_names = {DOUBAO_WEB_HOST}}) {
    server_.on("GET", "/chat/", [](const test::FakeRequest&) { return test::FakeResponse::html(kFakeChatPage); });
  }
  int port() const { return server_.port(); }
  std::string spki_switch() const { return server_.spki_switch(); }
  int chat_hits() const { return static_cast<int>(server_.requests_to("/chat/").size()); }

 private:
  test::FakeServer server_;
};

std::string log_of(const fs::path& profile_dir) { return test::read_file(profile_dir / PROFILE_LOGIN_LOG_NAME); }

std::vector<std::string> split_lines(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// The arguments of the window child started for `profile_dir`, or empty while there is none.
std::vector<std::string> window_child_arguments(const fs::path& profile_dir) {
  for (const auto& process : platform::list_processes()) {
    const auto cmdline = platform::read_proc_cmdline(process.pid);
    if (!cmdline || process.state == 'Z') continue;
    auto arguments = split_lines(*cmdline, '\0');
    if (std::find(arguments.begin(), arguments.end(), PROFILE_LOGIN_MODE) != arguments.end() &&
        std::find(arguments.begin(), arguments.end(), profile_dir.string()) != arguments.end()) {
      return arguments;
    }
  }
  return {};
}

std::string value_after(const std::vector<std::string>& arguments, const std::string& option) {
  auto it = std::find(arguments.begin(), arguments.end(), option);
  return it != arguments.end() && it + 1 != arguments.end() ? *(it + 1) : std::string();
}

bool is_window_owner(const std::string& owner) {
  return owner.size() == 35 && owner.rfind("ui:", 0) == 0 &&
         owner.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
}

TEST(ProfileLoginWindow, AutomatedWindowHoldsTheLeaseUntilTheBrowserCloses) {
  test::ConsoleInstall install;
  FakeDoubao doubao;
  auto switches = test::test_browser_switches("MAP " + std::string(DOUBAO_WEB_HOST) + " 127.0.0.1:" + std::to_string(doubao.port()));
  switches.push_back(doubao.spki_switch());
  test::ProfileConsole console(install, {{browser::kTestBrowserArgsVariable, json(switches).dump()}});
  ASSERT_TRUE(console.ready()) << console.output();
  auto client = console.client();

  auto started = client.Post("/api/profiles/wizard", R"({"name":"登录窗口"})", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 201) << started->body;
  const json answer = json::parse(started->body);
  EXPECT_EQ(answer["login_window_started"], true);
  EXPECT_EQ(answer["profile"]["status"], "login_pending");
  const std::string id = answer["profile"]["id"];
  const fs::path folder = fs::canonical(console.profiles_root() / "登录窗口");

  ASSERT_TRUE(test::wait_until([&] { return log_of(folder) == std::string(LOG_WINDOW_OPEN) + "\n"; }, 60s))
      << log_of(folder) << console.output();
  EXPECT_GE(doubao.chat_hits(), 1);
  // The window's hint reaches the console's own output.
  EXPECT_TRUE(test::wait_until([&] { return console.output().find(LOGIN_HINT) != std::string::npos; })) << console.output();
  const auto lease = console.lease(id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->resource_kind, "doubao");
  EXPECT_EQ(lease->purpose, LOGIN_PURPOSE_DOUBAO);
  EXPECT_TRUE(is_window_owner(lease->owner_id)) << lease->owner_id;

  // The child carries the four session arguments of exactly that lease.
  const auto arguments = window_child_arguments(folder);
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(value_after(arguments, "--base-url"), DOUBAO_CHAT_URL);
  EXPECT_EQ(value_after(arguments, "--database"), (install.data_root / "data" / "app" / "korvel.db").string());
  EXPECT_EQ(value_after(arguments, "--session-kind"), "doubao");
  EXPECT_EQ(value_after(arguments, "--session-profile-id"), id);
  EXPECT_EQ(value_after(arguments, "--session-owner-id"), lease->owner_id);
  EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--native-browser"), 0);

  // While the window is open: a second window and the deletion are refused.
  auto second = client.Post(("/api/profiles/" + id + "/login").c_str(), "", "application/json");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 422);
  EXPECT_EQ(json::parse(second->body)["detail"].get<std::string>().rfind("该 Profile 正在被其他浏览器流程占用（手工打开豆包，至 ", 0), 0u)
      << second->body;
  test::run_route_table(client, {{"DELETE", "/api/profiles/" + id, "", 422, "该 Profile 正在被浏览器流程占用，关闭窗口后再删除。"}});

  // The operator closes the browser.
  const auto chrome = profile_browser::profile_browser_pids(folder);
  ASSERT_FALSE(chrome.empty());
  for (pid_t pid : chrome) ::kill(pid, SIGTERM);
  EXPECT_TRUE(test::wait_until([&] { return !console.lease(id); }, 60s));
  EXPECT_EQ(log_of(folder), std::string(LOG_WINDOW_CLOSED) + "\n");
  EXPECT_TRUE(test::wait_until([&] { return window_child_arguments(folder).empty(); }, 30s));
}

TEST(ProfileLoginWindow, NativeExtensionWindowStartsPlainChromeAndReleasesTheLease) {
  test::ConsoleInstall install;
  test::install_stub_browser(install);
  test::ProfileConsole console(install, {{browser::kTestBrowserArgsVariable, R"(["--korv-test-switch"])"}});
  ASSERT_TRUE(console.ready()) << console.output();
  auto client = console.client();
  const std::string id = console.create("/api/profiles", {{"name", "扩展"}, {"local_path", "profiles/扩展"}})["id"];
  const std::string store_url = load_managed_extension_spec(managed_extension_record_path(install.resources)).store_url;

  auto opened = client.Post(("/api/profiles/" + id + "/doubao-extension/install").c_str(), "", "application/json");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  const json answer = json::parse(opened->body);
  EXPECT_EQ(answer["store_opened"], true);
  EXPECT_EQ(answer["extension_url"], store_url);
  EXPECT_EQ(answer["profile"]["id"], id);

  ASSERT_TRUE(test::wait_until([&] { return fs::exists(install.records / "browser-args.log"); }, 30s)) << console.output();
  const fs::path folder = fs::canonical(console.profiles_root() / "扩展");
  EXPECT_EQ(split_lines(test::read_file(install.records / "browser-args.log"), '\n'),
            (std::vector<std::string>{"--user-data-dir=" + folder.string(), "--new-window", "--no-first-run",
                                      "--no-default-browser-check", browser::kPasswordStoreArgument, "--korv-test-switch",
                                      store_url}));
  const auto child = split_lines(test::read_file(install.records / "parent-args.log"), '\n');
  EXPECT_EQ(std::count(child.begin(), child.end(), "--native-browser"), 1);
  EXPECT_EQ(value_after(child, "--base-url"), store_url);
  EXPECT_EQ(value_after(child, "--session-profile-id"), id);

  ASSERT_TRUE(test::wait_until([&] { return log_of(folder) == std::string(LOG_NATIVE_WINDOW_OPEN) + "\n"; }));
  const auto lease = console.lease(id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->purpose, LOGIN_PURPOSE_EXTENSION_INSTALL);
  EXPECT_EQ(value_after(child, "--session-owner-id"), lease->owner_id);

  test::write_file(install.records / "close-browser", "");
  EXPECT_TRUE(test::wait_until([&] { return !console.lease(id); }, 30s));
}

// The child on its own: usage errors, no session arguments, no Chrome at all.
TEST(ProfileLoginWindow, ChildModeOnItsOwn) {
  test::ConsoleInstall install;
  test::TempDataRoot root;
  const fs::path profile = root / "profiles" / "alone";
  const LocalDatabase database(root.app() / "korvel.db");
  database.initialize();
  profile_sessions::acquire(database, "doubao", "p1", "ui:0123456789abcdef0123456789abcdef", LOGIN_PURPOSE_EXTENSION_INSTALL);
  const std::vector<std::string> session = {"--database", database.path().string(), "--session-kind", "doubao",
                                            "--session-profile-id", "p1", "--session-owner-id",
                                            "ui:0123456789abcdef0123456789abcdef"};
  auto lease_count = [&] {
    return database.connect([](RetryingConnection& conn) {
      return conn.execute("SELECT COUNT(*) AS n FROM profile_session_locks").fetchall()[0]["n"].as_int();
    });
  };
  auto run = [&](std::vector<std::string> arguments, const std::string& path) {
    arguments.insert(arguments.begin(), {install.executable.string(), PROFILE_LOGIN_MODE});
    test::Env env = install.env();
    env["PATH"] = path;
    return test::run_program(arguments, env);
  };

  // A usage error ends the child before anything else, the lease untouched.
  auto usage = run({"--base-url", "https://example.invalid/"}, install.stubs.string());
  EXPECT_EQ(usage.exit_code, 2) << usage.output;
  EXPECT_EQ(lease_count(), 1);

  // No session arguments: the window opens and closes, and nothing is released.
  const fs::path quick = install.stubs / "chromium";
  test::write_file(quick, "#!/bin/sh\nexit 0\n");
  fs::permissions(quick, fs::perms::owner_all);
  auto plain = run({"--profile-dir", profile.string(), "--native-browser", "--base-url", "https://example.invalid/"},
                   install.stubs.string());
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_EQ(log_of(profile), std::string(LOG_NATIVE_WINDOW_OPEN) + "\n");
  EXPECT_EQ(lease_count(), 1);

  // A browser that dies at start: the automated window fails, says so in its log, and the
  // lease is given back all the same.
  test::write_file(quick, "#!/bin/sh\nexit 3\n");
  std::vector<std::string> failing = {"--profile-dir", (root / "profiles" / "broken").string()};
  failing.insert(failing.end(), session.begin(), session.end());
  auto broken = run(failing, install.stubs.string());
  EXPECT_EQ(broken.exit_code, 1) << broken.output;
  EXPECT_EQ(log_of(root / "profiles" / "broken").rfind(LOG_WINDOW_FAILED, 0), 0u) << log_of(root / "profiles" / "broken");
  EXPECT_EQ(lease_count(), 0);
  profile_sessions::acquire(database, "doubao", "p1", "ui:0123456789abcdef0123456789abcdef", LOGIN_PURPOSE_EXTENSION_INSTALL);

  // No Chrome anywhere: the child fails with the operator's message and still gives the lease back.
  fs::remove(quick);
  std::vector<std::string> without_chrome = {"--profile-dir", (root / "profiles" / "none").string(), "--native-browser"};
  without_chrome.insert(without_chrome.end(), session.begin(), session.end());
  auto missing = run(without_chrome, install.stubs.string());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find(MESSAGE_NATIVE_CHROME_MISSING), std::string::npos) << missing.output;
  // Its log says so, so that the page shows the window as failed rather than closed.
  EXPECT_EQ(log_of(root / "profiles" / "none"), std::string(LOG_WINDOW_FAILED) + MESSAGE_NATIVE_CHROME_MISSING + "\n");
  EXPECT_EQ(lease_count(), 0);
}

}  // namespace
}  // namespace korv::console
