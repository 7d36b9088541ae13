// The extension download test's launcher refusals and its status read over the real application,
// and the real download-test child with a selector file that is missing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "store/db/database.h"
#include "store/profiles/profile_sessions.h"
#include "support/app_fixture.h"
#include "support/files.h"
#include "support/temp_store.h"

namespace korv::console {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The route tests seed profiles in the console's store and on disk, then ask for download tests
// that must be refused, or read status files written by hand. The last test leaves the routes
// aside: it runs the korvel program itself and inspects the status file and the lease table
// afterwards. This id names the status file in both places and is also handed to the child. It has
// 32 lower-case hexadecimal characters, the form under which the status route finds a record.
constexpr const char* TEST_ID = "0123456789abcdef0123456789abcdef";

// Counts the regular files directly in the folder, without descending. A folder that does not
// exist counts as 0: is_directory reports through the error code instead of throwing, and the
// iterator, which would throw, is not reached.
std::size_t files_in(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return 0;
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

// Seeds three profiles so that each refusal has one cause: ready is available and has its folder,
// nofolder is available but gets no folder on disk, and attention has a folder but not the
// available status.
class DownloadTestRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.ready());
    const test::StoreRows rows(app.context().database());
    rows.exec("INSERT INTO profiles (id, name, local_path, status, created_at, updated_at) VALUES "
              "('ready', '账号一', 'profiles/ready', 'available', 'x', 'x'), "
              "('nofolder', '账号二', 'profiles/nofolder', 'available', 'x', 'x'), "
              "('attention', '账号三', 'profiles/attention', 'attention', 'x', 'x')");
    fs::create_directories(app.root() / "profiles" / "ready");
    fs::create_directories(app.root() / "profiles" / "attention");
  }
  fs::path tests_folder() const { return app.app_root() / "download-tests"; }

  // Must stay declared before client: members are initialised in this order, and client is made
  // from app.
  test::RoutesApp app;
  test::HttpClient client = app.client();
};

TEST_F(DownloadTestRoutes, RefusalsLeaveNoStatusFile) {
  // Another owner holds the lease on the ready profile from the start, so its request below, which
  // has the folder and the status in order, meets the lease refusal.
  profile_sessions::acquire(app.context().database(), "doubao", "ready", "ui:other", "手工打开豆包", 600);
  run_route_table(client, {
      {"POST", "/api/doubao-download-tests", R"({"profile_id":"missing"})", 404, std::nullopt},
      {"POST", "/api/doubao-download-tests", R"({"profile_id":"nofolder"})", 422,
       "豆包 Profile 浏览器目录缺失；请先重新登录或还原包含 Profile 的备份"},
      {"POST", "/api/doubao-download-tests", R"({"profile_id":"attention"})", 422,
       "请先完成该豆包 Profile 的登录确认，再测试下载"},
  });
  const auto held = client.Post("/api/doubao-download-tests", R"({"profile_id":"ready"})", "application/json");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 422);
  // rfind with position 0 can match only at the start, so this checks a prefix. It includes the
  // label given to acquire above; the text after it is left open.
  EXPECT_EQ(json::parse(held->body)["detail"].get<std::string>().rfind("该 Profile 正在被其他浏览器流程占用（手工打开豆包", 0), 0u)
      << held->body;
  // Counted after all four refusals. The folder need not exist, as files_in then answers 0.
  EXPECT_EQ(files_in(tests_folder()), 0u);
}

TEST_F(DownloadTestRoutes, StatusReadAcceptsOnlyRecordIds) {
  test::write_file(tests_folder() / (std::string(TEST_ID) + ".json"), R"({"status":"waiting","message":"请点击扩展下载"})");
  // A well-formed id whose file holds an array instead of an object: the record is found but
  // cannot be read, hence 500 and not 404.
  test::write_file(tests_folder() / "ffffffffffffffffffffffffffffffff.json", "[1, 2]");
  // The first three ids have the wrong form: upper case, 31 characters, 33 characters. The fourth
  // has the right form but no file, and all four get the same 404. On a file system that ignores
  // case, the upper-case id would otherwise reach the file written above.
  run_route_table(client, {
      {"GET", "/api/doubao-download-tests/0123456789ABCDEF0123456789ABCDEF", "", 404, "测试下载不存在"},
      {"GET", "/api/doubao-download-tests/0123456789abcdef0123456789abcde", "", 404, "测试下载不存在"},
      {"GET", "/api/doubao-download-tests/0123456789abcdef0123456789abcdef0", "", 404, "测试下载不存在"},
      {"GET", "/api/doubao-download-tests/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "", 404, "测试下载不存在"},
      {"GET", "/api/doubao-download-tests/ffffffffffffffffffffffffffffffff", "", 500,
       "测试下载状态无法读取：状态文件不是 JSON 对象"},
  });
  const auto answer = client.Get((std::string("/api/doubao-download-tests/") + TEST_ID).c_str());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // ordered_json keeps the order of the keys, so comparing the dumps also fixes that order:
  // test_id, which the file does not contain, comes first, followed by the file's own fields.
  EXPECT_EQ(nlohmann::ordered_json::parse(answer->body).dump(),
            nlohmann::ordered_json({{"test_id", TEST_ID}, {"status", "waiting"}, {"message", "请点击扩展下载"}}).dump());
}

// The real child: the selector file is missing, so the test ends "failed", the lease is given
// back and the child exits 0.
TEST(DownloadTestChild, MissingSelectorFileFailsAndReleasesTheLease) {
  test::TempStore store;
  const fs::path status = store.root.app() / "download-tests" / (std::string(TEST_ID) + ".json");
  store.exec("INSERT INTO profiles (id, name, local_path, status, created_at, updated_at) VALUES "
             "('p1', '账号一', 'profiles/p1', 'available', 'x', 'x')");
  // Taken under the same kind, profile and owner that the child receives as its session arguments,
  // so the child has a lease to give back that it did not take itself.
  profile_sessions::acquire(store.database, "doubao", "p1", "download-test:x", "去水印扩展测试", 600);
  const auto run = test::run_korvel({"--doubao-download-test", "--profile-dir", (store.root.path() / "profiles" / "p1").string(),
                                     "--selectors", (store.root.path() / "config" / "missing.yaml").string(),
                                     "--downloads-root", (store.root.app() / "downloads").string(),
                                     "--evidence-root", (store.root.app() / "evidence").string(),
                                     "--status-path", status.string(), "--test-id", TEST_ID,
                                     "--database", store.database.path().string(), "--session-kind", "doubao",
                                     "--session-profile-id", "p1", "--session-owner-id", "download-test:x"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const auto record = json::parse(test::read_file(status));
  EXPECT_EQ(record["status"], "failed");
  EXPECT_FALSE(record["message"].get<std::string>().empty());
  EXPECT_EQ(record["evidence_path"], "");
  // Date and time to the second take 19 characters, as in 2026-01-01T08:00:00. Only the UTC offset
  // may follow, so a fraction of a second would fail here.
  EXPECT_EQ(record["updated_at"].get<std::string>().substr(19), "+00:00");
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM profile_session_locks"), 0);
}

}  // namespace
}  // namespace korv::console
