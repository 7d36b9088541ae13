// The update check's version order, the edition's installer address and the check's three
// answer shapes against a fake cloud.
#include <gtest/gtest.h>

#include "cloud/cloud_client.h"
#include "cloud/updater.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace korv::cloud {
namespace {

using nlohmann::ordered_json;
using test::FakeRequest;
using test::FakeResponse;

TEST(CompareVersions, PartsCompareAsNumbers) {
  struct Case {
    std::string left;
    std::string right;
    int sign;
  };
  const std::vector<Case> cases = {
      {"1.21.10", "1.21.9", 1}, {"v1.22", "1.21.4", 1}, {"1.21.4", "1.21.4.0", 0}, {"1.22-beta", "1.0", 0},
      {"1.21.3", "1.21.4", -1}, {"vv1.0", "0", 0},       {"", "0.0", 0},           {"2", "1.99.99", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left + " vs " + c.right);
    const int result = compare_versions(c.left, c.right);
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

TEST(InstallerAddress, OnlyThisEditionsHttpsInstaller) {
  struct Case {
    std::optional<std::string> release;
    ordered_json url;
    std::string platform;
    bool current;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://cdn.example.com/r/Korvel-Setup-1.22.0.exe", "win", true},
      {std::nullopt, "https://cdn.example.com/r/Korvel-Setup-1.22.0.EXE?sig=1", "win", true},
      {std::nullopt, "http://cdn.example.com/r/Korvel-Setup-1.22.0.exe", "win", false},
      {std::nullopt, "https://cdn.example.com/r/korvel-Setup-1.22.0.exe", "win", false},
      {std::nullopt, "https://cdn.example.com/r/Korvel-Setup-1.22.0.msi", "win", false},
      {std::nullopt, "https://cdn.example.com/r/Korvel-1.22.0.dmg", "mac", true},
      {"brisklane", "https://cdn.example.com/r/Korvel-Setup-1.22.0.exe", "win", false},
      {"brisklane", "https://cdn.example.com/r/Brisklane-Setup-1.22.0.exe", "win", true},
      {std::nullopt, 5, "win", false},
      {std::nullopt, "", "win", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.dump());
    test::ScopedEnv release("KORV_UPDATE_APP", c.release);
    EXPECT_EQ(is_current_app_installer_url(c.url, c.platform), c.current);
  }
}

TEST(UpdateCheck, AnswersOneOfThreeShapes) {
  test::TempDataRoot root;
  test::FakeServer cloud;
  CloudSession session;
  session.jwt = "j";
  session.refresh_token = "r";
  CloudSessionStore(root.path()).save(session);
  CloudClient client(CloudClientOptions{root.path(), cloud.base_url()});
  UpdateService service(client, "1.21.4");
  struct Case {
    std::optional<std::string> release;
    std::string answer;
    std::string check;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"allowed":"1.21.4","latest":"1.22.0"})", R"({"available":false,"current":"1.21.4","latest":"1.22.0"})"},
      {std::nullopt, R"({"latest":"1.22.0"})", R"({"available":false,"current":"1.21.4","latest":"1.22.0"})"},
      {std::nullopt,
       R"({"allowed":"1.21.10","latest":"1.22.0","downloadUrl":"https://x/Brisklane-Setup-1.21.10.exe","sha256":"ab"})",
       R"({"available":true,"current":"1.21.4","version":"1.21.10","latest":"1.22.0","downloadUrl":"https://x/Brisklane-Setup-1.21.10.exe","sha256":"ab","changelog":""})"},
      {"brisklane", R"({"allowed":"1.30","downloadUrl":"https://x/Korvel-Setup-1.30.exe"})",
       R"({"available":false,"current":"1.21.4","channelConfigured":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    test::ScopedEnv release("KORV_UPDATE_APP", c.release);
    cloud.on("GET", "/version", [answer = c.answer](const FakeRequest&) {
      return FakeResponse::json(nlohmann::json::parse(answer));
    });
    EXPECT_EQ(service.check().dump(), c.check);
  }
  EXPECT_EQ(cloud.requests().back().target, "/version?app=brisklane&platform=win&lang=zh");
  EXPECT_EQ(cloud.requests().front().target, "/version?app=default&platform=win&lang=zh");
}

}  // namespace
}  // namespace korv::cloud
