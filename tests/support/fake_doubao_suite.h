#pragma once
// A test suite over one fake Doubao chat site, started before any Chrome of the suite (its
// switches reach children through KORV_TEST_BROWSER_ARGS), and profile folders as the Doubao
// executor expects them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "store/profiles/managed_extension.h"
#include "support/child_run.h"
#include "support/fake_doubao_site.h"
#include "support/files.h"

namespace korv::test {

// The approved download extension installed in `profile` and Chrome's default download folder
// set to `default_downloads`.
inline void install_doubao_profile(const std::filesystem::path& profile, const std::filesystem::path& default_downloads) {
  const auto spec = approved_extension(test_resource_root());
  write_file(profile / "Default" / "Extensions" / spec.extension_id / "1.0.0_0" / "manifest.json",
             R"({"manifest_version": 3, "name": "豆包视频去水印", "version": "1.0.0"})");
  write_file(profile / "Default" / "Preferences",
             nlohmann::json{{"download", {{"default_directory", default_downloads.string()}}}}.dump());
}

template <class Base = ::testing::Test>
class FakeDoubaoSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    site_ = new FakeDoubaoSite();
    site_->set_browser_env();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  static inline FakeDoubaoSite* site_ = nullptr;
};

}  // namespace korv::test
