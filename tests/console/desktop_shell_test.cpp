// The desktop shell's own rules: the console port, the tray's switches and identity, and the
// notification text and its hand-off to notify-send (a recording stub first on PATH).
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/console_install.h"
#include "console/desktop.h"
#include "console/tray.h"
#include "store/runtime/toast.h"
#include "platform/desktop_notification.h"
#include "store/base/text.h"

namespace korv::console {
namespace {

using platform::escape_notification_markup;
using process_utils::send_windows_toast;
using process_utils::toast_text;
using std::nullopt;

TEST(ConsolePort, OptionVariableAndDefault) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> variable;
    int port;
  };
  const std::vector<Case> cases = {
      {{}, nullopt, 8766},
      {{}, "9100", 9100},
      {{}, "80", 80},  // the variable gets no range test
      {{"--port", "9000"}, "9100", 9000},
      {{"--no-browser", "--port", "1024", "--no-worker"}, nullopt, 1024},
      {{"--port", "65535"}, nullopt, 65535},
      {{"--port", "9000", "--port", "9001"}, nullopt, 9000},
      {{"--port=9002"}, nullopt, 9002},
      {{"--unknown", "x", "--worker", "--port", "9003"}, nullopt, 9003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(read_port(c.args, c.variable), c.port);
  }
}

TEST(ConsolePort, RefusalsAndABadVariable) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--port", "80"}, PORT_OUT_OF_RANGE},    {{"--port", "1023"}, PORT_OUT_OF_RANGE},
      {{"--port", "65536"}, PORT_OUT_OF_RANGE}, {{"--port"}, PORT_REQUIRES_NUMBER},
      {{"--port", "12ab"}, PORT_REQUIRES_NUMBER}, {{"--port", "--no-browser"}, PORT_REQUIRES_NUMBER},
      {{"--port", ""}, PORT_REQUIRES_NUMBER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    try {
      read_port(c.args, std::string("9100"));
      ADD_FAILURE() << "accepted";
    } catch (const PortRefused& refused) {
      EXPECT_EQ(refused.message, c.message);
    }
  }
  EXPECT_THROW(read_port({}, std::string("eighty")), std::invalid_argument);
}

TEST(ConsoleAddresses, UrlAndWelcomeMarker) {
  EXPECT_EQ(console_url(8766), "http://127.0.0.1:8766/");
  EXPECT_EQ(startup_toast_marker("/data/root"), std::filesystem::path("/data/root/data/app/startup-toast-shown"));
  EXPECT_FALSE(console_server_is_ready(test::free_loopback_port()));
}

TEST(WelcomeToast, AttemptedOncePerDataRootAndMarkedEvenWhenItCannotBeRaised) {
  test::ConsoleInstall install(/*with_page_files=*/false);
  test::TempDataRoot root;
  const auto marker = startup_toast_marker(root.path());
  {
    test::ScopedEnv path("PATH", install.env().at("PATH"));
    send_startup_toast(root.path());
    EXPECT_EQ(test::read_file(marker), "shown\n");
    ASSERT_TRUE(test::wait_until([&] { return install.calls("notify-send").size() == 1; }));
    EXPECT_EQ(install.calls("notify-send")[0],
              (std::vector<std::string>{"--app-name=Korvel", "--", STARTUP_TOAST_TITLE, STARTUP_TOAST_BODY}));
    // With the marker present nothing is raised again.
    send_startup_toast(root.path());
  }
  {
    // No notification program at all: the marker is still written.
    test::TempDataRoot other;
    test::TempDir empty("korv-empty-path");
    test::ScopedEnv path("PATH", empty.path().string());
    send_startup_toast(other.path());
    EXPECT_EQ(test::read_file(startup_toast_marker(other.path())), "shown\n");
  }
  EXPECT_EQ(install.calls("notify-send").size(), 1u);
}

TEST(ConsoleTab, OpenedAfterTheReadinessWaitWhenTheConsoleNeverAnswers) {
  test::ConsoleInstall install(/*with_page_files=*/false);
  test::ScopedEnv path("PATH", install.env().at("PATH"));
  const int port = test::free_loopback_port();
  // The readiness limit is the caller's: a short one keeps this test quick.
  std::thread opener([port] { open_console_when_ready(port, std::chrono::milliseconds(300)); });
  EXPECT_TRUE(test::wait_until([&] { return !install.calls("xdg-open").empty(); }, std::chrono::seconds(30)));
  opener.join();
  EXPECT_EQ(install.calls("xdg-open"),
            (std::vector<std::vector<std::string>>{{"http://127.0.0.1:" + std::to_string(port) + "/"}}));
}

TEST(Tray, SwitchEditionIdentityAndIcon) {
  for (const char* off : {"0", "no", "off", "false", "  OFF  ", "False", "\tNo\n"}) {
    EXPECT_FALSE(tray_enabled(std::string(off))) << off;
  }
  for (const char* on : {"1", "yes", "on", "", "offline"}) EXPECT_TRUE(tray_enabled(std::string(on))) << on;
  EXPECT_TRUE(tray_enabled(nullopt));

  EXPECT_EQ(current_product(std::string("brisklane")), PRODUCT_BRISKLANE);
  EXPECT_EQ(current_product(std::string("Brisklane")), PRODUCT_KORV);
  EXPECT_EQ(current_product(nullopt), PRODUCT_KORV);
  EXPECT_EQ(tray_tooltip(std::string(PRODUCT_BRISKLANE)), "Brisklane（双击打开控制台）");
  EXPECT_EQ(tray_tooltip(std::string(PRODUCT_KORV)), "Korvel（双击打开控制台）");

  test::TempDir resources("korv-tray");
  EXPECT_FALSE(tray_icon_path(std::string(PRODUCT_KORV), resources.path()));
  test::write_file(resources / "assets" / "brisklane-icon.ico", "icon");
  EXPECT_EQ(tray_icon_path(std::string(PRODUCT_BRISKLANE), resources.path()), resources / "assets" / "brisklane-icon.ico");
  EXPECT_FALSE(tray_icon_path(std::string(PRODUCT_KORV), resources.path()));
}

TEST(Tray, AbsentWhereTheNotificationAreaIsNotDriven) {
  EXPECT_FALSE(tray_supported());
  int opened = 0;
  auto tray = start_desktop_tray([&] { ++opened; }, [] {}, "/nonexistent", std::chrono::milliseconds(10));
  EXPECT_EQ(tray, nullptr);
  stop_desktop_tray(nullptr);  // nothing for an absent tray
  TrayController controller("Korvel（双击打开控制台）", nullopt, [] {}, [] {});
  EXPECT_FALSE(controller.start());
  controller.stop();
  controller.stop();
  EXPECT_FALSE(controller.started());
  EXPECT_EQ(opened, 0);
}

TEST(ToastText, FoldsCutsAndEscapes) {
  EXPECT_EQ(toast_text("  第一行\n\n第二行\t\t三  "), "第一行 第二行 三");
  EXPECT_EQ(toast_text(""), "");
  const std::string long_title(300, 'x');
  EXPECT_EQ(toast_text(long_title).size(), 240u);
  // Characters, not bytes: 300 Chinese characters keep 240 whole characters.
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "验";
  EXPECT_EQ(text::length(toast_text(chinese)), 240u);
  EXPECT_EQ(toast_text(chinese), text::cut(chinese, 240));
  EXPECT_EQ(escape_notification_markup("a < b & c > 'd' \"e\""), "a &lt; b &amp; c &gt; 'd' \"e\"");
}

TEST(Toast, HandsTitleAndBodyToNotifySendAsArguments) {
  test::ConsoleInstall install(/*with_page_files=*/false);
  test::ScopedEnv path("PATH", install.env().at("PATH"));
  EXPECT_TRUE(send_windows_toast("-t 请处理", "验证码\n  出现 <b>&</b> 'x'; $(touch /tmp/korv-pwned)"));
  ASSERT_TRUE(test::wait_until([&] { return !install.calls("notify-send").empty(); }));
  EXPECT_EQ(install.calls("notify-send"),
            (std::vector<std::vector<std::string>>{
                {"--app-name=Korvel", "--", "-t 请处理", "验证码 出现 &lt;b&gt;&amp;&lt;/b&gt; 'x'; $(touch /tmp/korv-pwned)"}}));
  EXPECT_FALSE(std::filesystem::exists("/tmp/korv-pwned"));
}

TEST(Toast, FalseWithoutNotifySend) {
  test::TempDir empty("korv-empty-path");
  test::ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(send_windows_toast("title", "body"));
}

}  // namespace
}  // namespace korv::console
