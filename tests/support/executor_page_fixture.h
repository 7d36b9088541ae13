#pragma once
// One shared headless chromium per test program against the fake Doubao site; each test opens
// its own page, builds an executor on counted time and records the traces it reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "support/browser_env.h"
#include "generation/worker_executor.h"
#include "support/child_run.h"
#include "support/fake_doubao_site.h"
#include "support/temp_dir.h"

namespace korv::generation::testing_support {

struct TraceEntry {
  std::string type, message, evidence;
};

// A trace that records every event into `into`, and readings of what it recorded.
inline ExecutionTrace recording_trace(std::vector<TraceEntry>& into) {
  return [&into](const std::string& type, const std::string& message, const std::string& evidence) {
    into.push_back({type, message, evidence});
  };
}

inline std::vector<std::string> trace_types_of(const std::vector<TraceEntry>& traces) {
  std::vector<std::string> out;
  for (const auto& t : traces) out.push_back(t.type);
  return out;
}

inline std::optional<TraceEntry> trace_of(const std::vector<TraceEntry>& traces, const std::string& type) {
  for (const auto& t : traces) {
    if (t.type == type) return t;
  }
  return std::nullopt;
}

class ExecutorPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new test::FakeDoubaoSite();
    site_->set_browser_env();
    browser_ = new test::TestBrowser("korv-executor-profile");
    context_ = &browser_->context();
  }

  static void TearDownTestSuite() {
    context_ = nullptr;
    delete browser_;
    delete site_;
  }

  void TearDown() override {
    if (page_) {
      try {
        page_->close();
      } catch (const browser::BrowserError&) {
      }
    }
  }

  // Opens the fake chat page showing `scenario`, once its script runs.
  const browser::Page& open(const nlohmann::json& scenario, const std::string& path = "/chat/") {
    site_->scenario(scenario);
    page_ = context_->new_page();
    page_->navigate(site_->chat_url(path));
    return *page_;
  }

  // A new case of a table on a fresh page: traces and counted time start again; frames are left
  // out unless the scenario asks for them.
  const browser::Page& open_case(nlohmann::json scenario) {
    if (page_) {
      try {
        page_->close();
      } catch (const browser::BrowserError&) {
      }
      page_.reset();
    }
    traces_.clear();
    sleeper_.reset();
    if (!scenario.contains("frames")) scenario["frames"] = false;
    return open(scenario);
  }

  // The controls the page saw clicked, in order.
  std::vector<std::string> clicked_controls() const {
    std::vector<std::string> out;
    for (const auto& entry : site_->log_of("click")) out.push_back(entry.value("control", ""));
    return out;
  }

  DoubaoBrowserExecutor executor(ExecutorSettings settings = {},
                                 const std::function<void(SelectorData&)>& tweak = {}) {
    SelectorData selectors = load_selectors(test::FakeDoubaoSite::selectors_path());
    if (tweak) tweak(selectors);
    return DoubaoBrowserExecutor(std::move(selectors), data_.app() / "downloads", data_.app() / "evidence", settings,
                                 {sleeper_.sleeper(), {}});
  }

  ExecutionTrace tracer() { return recording_trace(traces_); }
  std::vector<std::string> trace_types() const { return trace_types_of(traces_); }
  std::optional<TraceEntry> trace(const std::string& type) const { return trace_of(traces_, type); }

  std::string log_text() const {
    std::ifstream in(data_.app() / "logs" / "worker.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::vector<std::string> submitted_texts() const {
    std::vector<std::string> out;
    for (const auto& entry : site_->log_of("submit")) out.push_back(entry.value("text", ""));
    return out;
  }

  // Plays the person at a counted moment.
  void at(long long moment_ms, nlohmann::json change) {
    sleeper_.at(moment_ms, [change] { site_->control(change); });
  }

  static inline test::FakeDoubaoSite* site_ = nullptr;
  static inline test::TestBrowser* browser_ = nullptr;
  static inline browser::Context* context_ = nullptr;
  test::TempDataRoot data_;
  test::CountedSleeper sleeper_;
  std::optional<browser::Page> page_;
  std::vector<TraceEntry> traces_;
};

}  // namespace korv::generation::testing_support
