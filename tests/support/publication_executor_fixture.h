#pragma once
// The publication executor against the fake seller centre: one headless chromium per test
// program for probe pages, an executor whose callbacks write back to a real store holding one
// task ("t1" of shop "s1" on seller-centre profile "ep1"), short timings, and the run's launcher
// counting launches and keeping the launched Chrome's pid.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "browser/browser.h"
#include "browser/browser_compat.h"
#include "publication/executor/publication_executor.h"
#include "publication/executor/run_callbacks.h"
#include "publication/store/repository_publication_tasks.h"
#include "store/base/yaml_data.h"
#include "support/browser_env.h"
#include "support/fake_seller_centre.h"
#include "support/files.h"
#include "support/publication_store.h"
#include "support/temp_dir.h"

namespace korv::publication::testing_support {

// One flow step written as YAML (flow style), read as the flow file reads it.
inline FlowStep step_of(const std::string& yaml) {
  return FlowStep(yaml_data::parse(yaml, yaml_data::Scalars::typed));
}

inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

class SellerCentreExecutorTest : public ::testing::Test, public testing::PublicationRows {
 protected:
  static void SetUpTestSuite() {
    seller_ = new test::FakeSellerCentre();
    seller_->set_browser_env();
    profile_ = new test::TempDir("korv-publication-probes");
    browser::LaunchOptions options;
    options.user_data_dir = profile_->path() / "profile";
    context_ = browser::Context::launch(options).release();
  }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
    test::remove_profile_folder(profile_->path() / "profile");
    delete profile_;
    delete seller_;
  }

  void SetUp() override {
    product("p1");
    profile("ep1");
    shop({.id = "s1", .profile_id = "ep1"});
    asset("a1", "p1");
    task({.id = "t1", .asset_id = "a1", .shop_id = "s1", .profile_id = "ep1", .status = "filling"});
    executor_ = std::make_unique<TikTokPublicationExecutor>(
        test::FakeSellerCentre::flow_path(), store.root.app() / "evidence" / "publication",
        publication_run_callbacks(context(), "t1"), store_task_paths(context()), fast_timings(), counting_launcher());
    executor_->open_evidence(store.root.app() / "evidence" / "publication" / "t1", false);
  }
  void TearDown() override {
    if (page_) {
      try {
        page_->close();
      } catch (const browser::BrowserError&) {
      }
    }
  }

  // Launches as the product does, counting the launches and keeping the last Chrome's pid.
  ContextLauncher counting_launcher() {
    return [this](const browser::LaunchOptions& options) {
      ++launches_;
      auto launched = browser_compat::launch_persistent_context(options);
      launched_pid_ = launched->pid();
      return launched;
    };
  }

  static PublicationTimings fast_timings() {
    PublicationTimings timings;
    timings.find_pass_pause = std::chrono::milliseconds(20);
    timings.enabled_poll = std::chrono::milliseconds(20);
    timings.shop_settle_wait = std::chrono::milliseconds(4000);
    timings.shop_nav_first_wait = std::chrono::milliseconds(3000);
    timings.shop_text_stable = std::chrono::milliseconds(200);
    timings.account_poll = std::chrono::milliseconds(20);
    timings.product_watch_poll = std::chrono::milliseconds(50);
    timings.manual_handoff = std::chrono::milliseconds(1500);
    timings.navigation = std::chrono::milliseconds(15000);
    return timings;
  }

  const browser::Page& probe_page() {
    const auto& page = open(test::FakeSellerCentre::probe_url(), nlohmann::json::object());
    page.locator("#probe-rows").wait_for();
    return page;
  }

  // A fresh page at `url` after `scenario`.
  const browser::Page& open(const std::string& url, const nlohmann::json& scenario) {
    if (page_) {
      try {
        page_->close();
      } catch (const browser::BrowserError&) {
      }
    }
    seller_->scenario(scenario);
    page_ = context_->new_page();
    page_->navigate(url);
    return *page_;
  }

  // The run's messages in the trace so far.
  std::vector<std::string> traced() const {
    std::vector<std::string> out;
    for (const auto& line : json_lines(evidence() / "automation-trace.jsonl")) out.push_back(line["message"]);
    return out;
  }

  std::filesystem::path evidence() const { return store.root.app() / "evidence" / "publication" / "t1"; }

  TaskRecord task_record() const { return PublicationTaskFamily(context()).get_publication_task("t1"); }

  static inline test::FakeSellerCentre* seller_ = nullptr;
  static inline test::TempDir* profile_ = nullptr;
  static inline browser::Context* context_ = nullptr;
  std::optional<browser::Page> page_;
  std::unique_ptr<TikTokPublicationExecutor> executor_;
  std::atomic<int> launches_{0};
  pid_t launched_pid_ = -1;
};

}  // namespace korv::publication::testing_support
