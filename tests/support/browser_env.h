#pragma once
// Launch switches that only tests need, handed to every Chrome the code under test starts
// (directly or in a child process) through the test hook variable KORV_TEST_BROWSER_ARGS.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace korv::test {

// Headless, no background traffic, --no-sandbox only as root (Chrome refuses its sandbox
// there), and host-resolver rules such as "MAP frames.korv.test 127.0.0.1".
inline std::vector<std::string> test_browser_switches(const std::string& resolver_rules = "") {
  std::vector<std::string> args = {"--headless=new", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync",
                                   "--no-first-run"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  if (!resolver_rules.empty()) args.push_back("--host-resolver-rules=" + resolver_rules);
  return args;
}

inline void set_test_browser_env(const std::string& resolver_rules = "") {
  nlohmann::json list = test_browser_switches(resolver_rules);
  ::setenv(korv::browser::kTestBrowserArgsVariable, list.dump().c_str(), 1);
}

// Removes a folder that held a Chrome profile. Chrome's helper processes (the network service
// among them) may outlive the browser process by a moment and still write and rename files in
// the profile, so a removal that meets such a change is tried again until a deadline.
inline bool remove_profile_folder(const std::filesystem::path& folder) {
  return wait_until([&] {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return !error && !std::filesystem::exists(folder, error);
  });
}

// One chromium on a temporary profile that the tests of one program share: made in
// SetUpTestSuite once the fakes' switches are in KORV_TEST_BROWSER_ARGS, ended in
// TearDownTestSuite, its profile folder removed.
class TestBrowser {
 public:
  explicit TestBrowser(const std::string& prefix = "korv-test-profile") : folder_(prefix) {
    korv::browser::LaunchOptions options;
    options.user_data_dir = profile_folder();
    context_ = korv::browser::Context::launch(options);
  }
  ~TestBrowser() {
    context_.reset();
    remove_profile_folder(profile_folder());
  }
  TestBrowser(const TestBrowser&) = delete;
  TestBrowser& operator=(const TestBrowser&) = delete;

  korv::browser::Context& context() { return *context_; }
  std::filesystem::path profile_folder() const { return folder_.path() / "profile"; }

 private:
  TempDir folder_;
  std::unique_ptr<korv::browser::Context> context_;
};

}  // namespace korv::test
