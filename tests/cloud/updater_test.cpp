// The update check's version order, the edition's installer address and the check's three
// answer shapes against a fake cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "cloud/cloud_client.h"
#include "cloud/updater.h"
#include "support/fake_server.h"
#include "support/files.h"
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
    // Reduces the result to -1, 0 or 1, so only its sign is fixed and compare_versions stays free
    // to return any magnitude.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

TEST(InstallerAddress, OnlyThisEditionsHttpsInstaller) {
  struct Case {
    std::optional<std::string> release;
    // Held as JSON, not as a string, because the address comes straight from the cloud's answer: a
    // number such as 5 has to give false and must not throw.
    ordered_json url;
    std::string platform;
    bool current;
  };
  // The extension is matched without regard to case and before any query, so .EXE?sig=1 passes,
  // while the product name is case-sensitive, so korvel-Setup fails. On mac the accepted name is a
  // .dmg without the Setup part. Each edition accepts its own product name: the same Korvel file
  // passes with no edition named and fails under brisklane.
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
    // Set anew for each case and alive until the end of the loop body, so it has to be declared
    // before the call that depends on it.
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
  // The session is written under the same root the client is given, and before the client is
  // built, so the client starts out signed in.
  CloudSessionStore(root.path()).save(session);
  CloudClient client(CloudClientOptions{root.path(), cloud.base_url()});
  UpdateService service(client, root.path(), "1.21.4");
  struct Case {
    std::optional<std::string> release;
    std::string answer;
    std::string check;
  };
  // An allowed version equal to the running 1.21.4, or none at all, gives available false, while
  // the newer latest is still reported. 1.21.10 is above 1.21.4, so the third case is an offer,
  // and the missing changelog is filled in as an empty string. With no edition named, another
  // product's file name does not suppress that offer; with brisklane named, a Korvel file turns
  // the answer into channelConfigured false.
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
    // Every round registers the same path again and counts on the newest handler answering. The
    // text is copied into the handler, which therefore does not depend on the loop variable.
    cloud.on("GET", "/version", [answer = c.answer](const FakeRequest&) {
      return FakeResponse::json(nlohmann::json::parse(answer));
    });
    // Compared as text, so the order of the keys is part of the expectation as well as their
    // values.
    EXPECT_EQ(service.check().dump(), c.check);
  }
  // Relies on the order of the cases: the brisklane case must stay last and a case without an
  // edition first. Without an edition the query carries app=default.
  EXPECT_EQ(cloud.requests().back().target, "/version?app=brisklane&platform=win&lang=zh");
  EXPECT_EQ(cloud.requests().front().target, "/version?app=default&platform=win&lang=zh");
}

}  // namespace
}  // namespace korv::cloud

namespace korv::cloud {
namespace {

TEST(UpdateInstall, DownloadsOverHttpsKeepsOnlyAMatchingDigestAndNeverStartsTheInstaller) {
  test::TempDataRoot root;
  test::FakeServer cloud;
  test::FakeServerOptions https;
  https.tls = true;
  // A second server with TLS, because the installer has to come over HTTPS while the cloud itself
  // is the plain fake.
  test::FakeServer downloads(https);
  const std::string installer = "MZ installer bytes";
  downloads.on("GET", "/r/*", [installer](const FakeRequest&) { return FakeResponse::text(installer, 200, "application/octet-stream"); });
  CloudSession session;
  session.jwt = "j";
  session.refresh_token = "r";
  CloudSessionStore(root.path()).save(session);
  CloudClient client(CloudClientOptions{root.path(), cloud.base_url()});
  // The fake's certificate is passed in so that the TLS connection to the download server can be
  // verified.
  UpdateService service(client, root.path(), "1.21.4", "win", downloads.certificate_file().string());
  // sha256("MZ installer bytes")
  const std::string digest = "02EBF67F170DE6B2C33C3B5904AF8E187531A8D02FF3CA935ED0FE0B1A26AEA0";
  struct Case {
    std::string url;
    std::string sha256;
    std::string version;
    std::string message;
  };
  // The first address turns https into http by replacing its first five characters.
  // digest.substr(1) leaves 63 characters, one short of a SHA-256 in hex. The slash in 9.9.9/evil
  // would make the file name a path. Sixty-four times the letter a is well formed, so only a
  // comparison with the downloaded bytes can refuse it.
  const std::vector<Case> cases = {
      {downloads.url("/r/Korvel-Setup-1.22.0.exe").replace(0, 5, "http"), digest, "1.22.0", "更新包地址必须是 HTTPS .exe 文件"},
      {downloads.url("/r/Korvel-Setup-1.22.0.msi"), digest, "1.22.0", "更新包地址必须是 HTTPS .exe 文件"},
      {downloads.url("/r/Korvel-Setup-1.22.0.exe"), digest.substr(1), "1.22.0", "更新包缺少有效的 SHA-256 校验值"},
      {downloads.url("/r/Korvel-Setup-1.22.0.exe"), digest, "9.9.9/evil", "更新包版本号无法用作文件名"},
      {downloads.url("/r/Korvel-Setup-1.22.0.exe"), std::string(64, 'a'), "1.22.0", "更新包 SHA-256 校验失败，已拒绝启动安装器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    cloud.on("GET", "/version", [c](const FakeRequest&) {
      return FakeResponse::json({{"allowed", c.version}, {"downloadUrl", c.url}, {"sha256", c.sha256}});
    });
    try {
      service.install();
      // Reached only when install() returns normally, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const UpdateError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // A refusal leaves neither the partial download nor a file under the final name.
    EXPECT_FALSE(std::filesystem::exists(root.app() / "updates" / "Korvel-Setup-1.22.0.download"));
    EXPECT_FALSE(std::filesystem::exists(root.app() / "updates" / "Korvel-Setup-1.22.0.exe"));
  }
  // A digest that differs in letter case only is accepted; the verified file stays, unstarted.
  cloud.on("GET", "/version", [&](const FakeRequest&) {
    return FakeResponse::json(
        {{"allowed", "1.22.0"}, {"downloadUrl", downloads.url("/r/Korvel-Setup-1.22.0.exe")}, {"sha256", digest}});
  });
  try {
    service.install();
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& error) {
    // The furthest point install() gets to here: the digest matched, but the bytes are no real
    // program, so starting them fails. This message therefore stands for a successful download in
    // the tests below too.
    EXPECT_STREQ(error.what(), "更新包已校验，但无法启动 Windows 安装器");
  }
  EXPECT_EQ(test::read_file(root.app() / "updates" / "Korvel-Setup-1.22.0.exe"), installer);
  EXPECT_FALSE(std::filesystem::exists(root.app() / "updates" / "Korvel-Setup-1.22.0.download"));
}


// A signed-in client and an update offer of version 1.22.0 whose installer the HTTPS fake serves.
class InstallOffer {
 public:
  // `by_host_name`: the cloud addressed as http://localhost:<port>, plain http and no literal
  // loopback address.
  explicit InstallOffer(bool by_host_name = false) {
    CloudSession session;
    session.jwt = "j";
    session.refresh_token = "r";
    CloudSessionStore(root.path()).save(session);
    const auto base = by_host_name ? "http://localhost:" + std::to_string(cloud.port()) : cloud.base_url();
    // Built in the body, since the session has to be saved first. As the last member it is also
    // destroyed first, while the servers and the root still exist.
    client = std::make_unique<CloudClient>(CloudClientOptions{root.path(), base});
    // Keeps a pointer to this object, so an InstallOffer must stay where it was constructed.
    cloud.on("GET", "/version", [this](const FakeRequest&) {
      return FakeResponse::json({{"allowed", "1.22.0"},
                                 {"downloadUrl", downloads.url("/r/Korvel-Setup-1.22.0.exe")},
                                 // sha256("MZ installer bytes")
                                 {"sha256", "02ebf67f170de6b2c33c3b5904af8e187531a8d02ff3ca935ed0fe0b1a26aea0"}});
    });
  }
  // A new service for each call: two installs at once share the client and the root but no service
  // object.
  UpdateService service() { return UpdateService(*client, root.path(), "1.21.4", "win", downloads.certificate_file().string()); }
  // Turns an UpdateError into its text so that the result can travel through a future; other
  // exceptions pass on.
  std::string install() {
    try {
      service().install();
      return "no error";
    } catch (const UpdateError& error) {
      return error.what();
    }
  }
  std::filesystem::path updates() const { return root.app() / "updates"; }

  test::TempDataRoot root;
  test::FakeServer cloud;
  test::FakeServer downloads{test::FakeServerOptions{.tls = true, .host_names = {}}};
  std::unique_ptr<CloudClient> client;
};

TEST(UpdateInstall, TwoInstallsAtOnceDownloadOneAfterTheOther) {
  InstallOffer offer;
  std::atomic<int> in_flight = 0;
  std::atomic<int> most_in_flight = 0;
  // Each download is sent in two halves with a pause between them, so two downloads at once
  // would overlap.
  offer.downloads.on("GET", "/r/*", [&](const FakeRequest&) {
    FakeResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    response.stream = [&](test::FakeStream& stream) {
      const int now = ++in_flight;
      int seen = most_in_flight.load();
      // Raises the maximum without a lock. With now 2 and seen 1 it tries to store 2; if another
      // thread got in first, seen is reloaded and the test repeats until the stored value is at
      // least now.
      while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
      }
      stream.write("MZ installer") && stream.pause(std::chrono::milliseconds(300)) && stream.write(" bytes");
      --in_flight;
    };
    return response;
  });
  // The async policy forces a thread of its own. A deferred call would run only inside get(), one
  // after the other, and prove nothing.
  auto first = std::async(std::launch::async, [&] { return offer.install(); });
  auto second = std::async(std::launch::async, [&] { return offer.install(); });
  EXPECT_EQ(first.get(), "更新包已校验，但无法启动 Windows 安装器");
  EXPECT_EQ(second.get(), "更新包已校验，但无法启动 Windows 安装器");
  // Two requests show that the second install waits and then downloads again, instead of reusing
  // the first one's file.
  EXPECT_EQ(offer.downloads.requests_to("/r/Korvel-Setup-1.22.0.exe").size(), 2u);
  EXPECT_EQ(most_in_flight.load(), 1);
  EXPECT_EQ(test::read_file(offer.updates() / "Korvel-Setup-1.22.0.exe"), "MZ installer bytes");
  EXPECT_FALSE(std::filesystem::exists(offer.updates() / "Korvel-Setup-1.22.0.download"));
}

TEST(UpdateInstall, AnOfferFromACloudOverPlainHttpIsNeverDownloaded) {
  // The address and the digest of the offer could both come from someone on the way.
  InstallOffer offer(/*by_host_name=*/true);
  offer.downloads.on("GET", "/r/*", [](const FakeRequest&) { return FakeResponse::text("MZ installer bytes"); });
  EXPECT_EQ(offer.install(), "云端地址不是 HTTPS，已拒绝下载更新包");
  // The offer itself was fetched, so the refusal falls after the check and before any contact with
  // the download server.
  EXPECT_EQ(offer.cloud.requests_to("/version").size(), 1u);
  EXPECT_TRUE(offer.downloads.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(offer.updates() / "Korvel-Setup-1.22.0.exe"));
  EXPECT_FALSE(std::filesystem::exists(offer.updates() / "Korvel-Setup-1.22.0.download"));
}

}  // namespace
}  // namespace korv::cloud
