// A context whose last owner is released inside one of its own callbacks, while events and
// replies are still arriving: its threads end without touching the freed context (run this file
// also in a build with KORV_SANITIZER=address or thread).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "browser/browser.h"
#include "support/browser_env.h"
#include "support/child_run.h"
#include "support/fake_server.h"

namespace korv::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ContextTeardown, TheLastOwnerReleasedInsideACallback) {
  const fs::path root = fs::temp_directory_path() / ("korv-teardown-" + std::to_string(::getpid()));
  ASSERT_TRUE(korv::test::remove_profile_folder(root));
  korv::test::FakeServer site;
  site.on("GET", "/", [](const korv::test::FakeRequest&) {
    return korv::test::FakeResponse::html("<title>t</title><script>setInterval(() => console.log('tick'), 1)</script>");
  });
  korv::test::set_test_browser_env();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    LaunchOptions options;
    options.user_data_dir = root / ("profile-" + std::to_string(round));
    auto holder = std::make_shared<std::unique_ptr<Context>>(Context::launch(options));
    auto released = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<std::unique_ptr<Context>> weak = holder;
    // The callback is the context's only owner once the test lets go: it drops the context on
    // the dispatcher's thread while pages are still being opened.
    (*holder)->on_page([weak, released, strong = holder](const Page&) mutable {
      if (released->exchange(true)) return;
      auto keep = std::move(strong);
      keep->reset();
    });
    Page first = (*holder)->pages().front();
    first.navigate(site.url("/"));
    try {
      first.evaluate("() => { for (let i = 0; i < 4; ++i) window.open('" + site.url("/") + "'); }");
    } catch (const BrowserError&) {
      // The context may already be gone.
    }
    holder.reset();
    EXPECT_TRUE(korv::test::wait_until([&] { return released->load() && weak.expired(); }, 30s));
  }
  EXPECT_TRUE(korv::test::remove_profile_folder(root));
}

}  // namespace
}  // namespace korv::browser
