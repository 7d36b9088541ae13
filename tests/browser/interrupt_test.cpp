// The per-thread interrupt against headless chromium: a click retrying behind an overlay on a
// task's thread is cancelled by its stop token and never reaches the page; pauses and reply
// waits end with OperationCancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "browser/browser.h"
#include "browser/interrupt.h"
#include "support/browser_env.h"
#include "support/child_run.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace korv::browser {
namespace {

using namespace std::chrono_literals;

const char* COVERED_BUTTON = R"HTML(<!doctype html><html><head><meta charset=utf-8></head><body>
<button id=target onclick="window.clicks = (window.clicks || 0) + 1">提交</button>
<div id=overlay style="position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:10;background:rgba(0,0,0,.1)"></div>
<script>
window.clicks = 0;
window.probes = 0;
// Counts the click's looks at the target, so a test knows the click is retrying.
const target = document.getElementById("target");
const measure = Element.prototype.getBoundingClientRect;
target.getBoundingClientRect = function () { window.probes++; return measure.call(this); };
</script></body></html>)HTML";

class Interrupt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::FakeServer();
    server_->on("GET", "/covered", [](const test::FakeRequest&) { return test::FakeResponse::html(COVERED_BUTTON); });
    test::set_test_browser_env();
    profile_ = new test::TempDir("korv-interrupt");
    LaunchOptions options;
    options.user_data_dir = profile_->path() / "profile";
    context_ = Context::launch(options).release();
  }
  static void TearDownTestSuite() {
    delete context_;
    test::remove_profile_folder(profile_->path() / "profile");
    delete profile_;
    delete server_;
  }
  static test::FakeServer* server_;
  static test::TempDir* profile_;
  static Context* context_;
};

test::FakeServer* Interrupt::server_ = nullptr;
test::TempDir* Interrupt::profile_ = nullptr;
Context* Interrupt::context_ = nullptr;

TEST_F(Interrupt, CoveredClickIsCancelledAndNeverLands) {
  Page page = context_->new_page();
  page.navigate(server_->url("/covered"));
  std::atomic<bool> cancelled{false};
  std::atomic<bool> other_error{false};
  std::jthread task([&](std::stop_token token) {
    interrupt::Scope scope(token);
    try {
      page.locator("#target").click(60s);
    } catch (const OperationCancelled&) {
      cancelled = true;
    } catch (...) {
      other_error = true;
    }
  });
  // The click is retrying behind the overlay once the page has been asked about the target.
  ASSERT_TRUE(test::wait_until([&] { return page.evaluate("() => window.probes").get<int>() >= 3; }));
  task.request_stop();
  task.join();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(other_error);
  // The overlay goes away: a click that were still pending would land now.
  page.evaluate("() => document.getElementById('overlay').remove()");
  page.locator("#target").wait_for(WaitState::visible, 5s);
  EXPECT_EQ(page.evaluate("() => window.clicks"), 0);
  page.close();
}

TEST_F(Interrupt, PausesAndWaitsEndAtTheStop) {
  std::stop_source source;
  source.request_stop();
  interrupt::Scope scope(source.get_token());
  EXPECT_THROW(interrupt::sleep_for(10min), OperationCancelled);
  EXPECT_THROW(interrupt::throw_if_requested(), OperationCancelled);
  {
    interrupt::Shield whole;
    EXPECT_NO_THROW(interrupt::throw_if_requested());
  }
  // A page call from a stopped thread gives up instead of waiting for its reply.
  Page page = context_->pages().front();
  EXPECT_THROW(page.evaluate("() => new Promise(() => {})"), OperationCancelled);
}

TEST_F(Interrupt, ThreadsWithoutATokenAreNotTouched) {
  EXPECT_FALSE(interrupt::requested());
  EXPECT_NO_THROW(interrupt::sleep_for(1ms));
}

}  // namespace
}  // namespace korv::browser
