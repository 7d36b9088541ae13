// The backup routes over the real application: the package routes with their statuses, restores
// of a saved and of an uploaded package, the restore guard (running work, leases) with what it
// stops and starts again, and an upload refused while it streams.
#include <gtest/gtest.h>
#include <curl/curl.h>

#include <mutex>

#include "console/maintenance_gate.h"
#include "store/base/files.h"
#include "store/profiles/profile_sessions.h"
#include "support/app_fixture.h"
#include "support/backup_packages.h"
#include "support/maintenance_calls.h"
#include "support/store_rows.h"

namespace korv::console {
namespace {

using nlohmann::json;
using namespace korv::testing;

using Participants = test::MaintenanceCalls;

// The answer's body as JSON; a missing answer fails the test.
json body_of(const std::optional<test::HttpResult>& answer) {
  // The function returns a value, so a fatal ASSERT cannot be used. The failure is recorded and a
  // null JSON goes back, which lets the caller's comparison finish instead of reading a missing
  // answer.
  if (!answer) {
    ADD_FAILURE() << "no answer";
    return nullptr;
  }
  return json::parse(answer->body);
}

// The exact order is checked. The worker is suspended before it is stopped, and the start runs in
// reverse, so the worker resumes last.
const std::vector<std::string> STOPPED_AND_STARTED = {"suspend_worker", "stop_worker", "stop_script_runner",
                                                      "start_script_runner", "resume_worker"};

// Tests share one marker: product p1 is named 保温杯 when a package is made and is renamed to 雨伞
// afterwards. Reading the name back tells whether a restore took place. The recorded participant
// calls tell whether background work was stopped and started around it.
class BackupRoutes : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on an application
  // that did not start.
  void SetUp() override {
    ASSERT_TRUE(app.ready());
    app.context().database().connect([](RetryingConnection& conn) {
      conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '保温杯', 'x', 'x')");
    });
  }
  // Makes a package through the route and returns its file name. An empty name means failure,
  // which is already recorded by then.
  std::string create() {
    auto answer = client.Post("/api/backups?include_tasks=true");
    if (!answer) {
      ADD_FAILURE() << "no answer";
      return "";
    }
    EXPECT_EQ(answer->status, 201) << answer->body;
    return json::parse(answer->body).value("name", "");
  }
  std::string product_name() {
    return app.context().database().connect(
        [](RetryingConnection& conn) { return conn.execute("SELECT name FROM products WHERE id = 'p1'").fetchone()->text("name"); });
  }
  void rename_product() {
    app.context().database().connect([](RetryingConnection& conn) { conn.execute("UPDATE products SET name = '雨伞' WHERE id = 'p1'"); });
  }
  fs::path backups() const { return app.app_root() / "backups"; }
  // Packages are plain files, so any directory found here is a work folder left by a restore or an
  // upload. The iterator throws if the backups folder does not exist.
  std::vector<std::string> work_folders() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(backups())) {
      if (entry.is_directory()) found.push_back(entry.path().filename().string());
    }
    return found;
  }

  // Must stay ahead of the application: the lambda below installs the participants while the
  // application is being constructed, and they have to outlive it.
  Participants participants;
  test::RoutesApp app{{}, [this](AppOptions& options) { participants.install(options); }};
  test::HttpClient client = app.client();
};

TEST_F(BackupRoutes, PackageRoutesAnswerTheirStatuses) {
  // The same missing package is 404 for download and delete but 422 for restore. A name with the
  // wrong ending gets its own text.
  test::run_route_table(client, {
                                    {"GET", "/api/backups/x.txt/download", "", 404, "备份文件名无效"},
                                    {"GET", "/api/backups/missing.zip/download", "", 404, "备份文件不存在"},
                                    {"DELETE", "/api/backups/missing.zip", "", 404, "备份文件不存在"},
                                    {"POST", "/api/backups/missing.zip/restore", "", 422, "备份文件不存在"},
                                });
  EXPECT_EQ(body_of(client.Get("/api/backups")), json::array());
  auto created = client.Post("/api/backups?include_profiles=false&include_tasks=true");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const auto record = json::parse(created->body);
  std::vector<std::string> keys;
  // This JSON type keeps its keys sorted, so the list checks which fields exist, not the order in
  // which the answer wrote them.
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "includes_profiles", "includes_tasks", "label", "name", "size"}));
  EXPECT_EQ(record["label"], "manual");
  EXPECT_EQ(record["includes_tasks"], true);
  const std::string name = record["name"];
  EXPECT_EQ(body_of(client.Get("/api/backups")).size(), 1U);

  auto download = client.Get("/api/backups/" + name + "/download");
  ASSERT_TRUE(download);
  ASSERT_EQ(download->status, 200);
  EXPECT_EQ(download->get_header_value("Content-Type"), "application/zip");
  // Searches for a part of the header, so further parameters after the plain file name are
  // allowed.
  EXPECT_NE(download->get_header_value("Content-Disposition").find("attachment; filename=\"" + name + "\""), std::string::npos);
  // The download must match the stored package byte for byte.
  EXPECT_EQ(download->body, read_file_bytes(backups() / name));

  auto removed = client.Delete("/api/backups/" + name);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200);
  EXPECT_EQ(json::parse(removed->body), json({{"message", "本机备份已删除"}}));
  EXPECT_EQ(body_of(client.Get("/api/backups")), json::array());
}

// The rename after the backup is what makes the restore visible: the name has to change back.
TEST_F(BackupRoutes, RestoreOfASavedPackageStopsAndRestartsAroundTheSwap) {
  const std::string name = create();
  rename_product();
  auto answer = client.Post("/api/backups/" + name + "/restore");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const auto result = json::parse(answer->body);
  EXPECT_EQ(result["message"], "备份已还原，页面将自动刷新。还原前的数据已另存为一份本地备份；生成的视频未被改动。");
  // The data as it was just before the restore is kept as a package of its own, told apart by its
  // label from the "manual" ones.
  EXPECT_EQ(result["pre_restore_backup"]["label"], "pre-restore");
  EXPECT_EQ(product_name(), "保温杯");
  // The restart may still be going on when the answer arrives, so the test waits for the number of
  // calls first and compares their order after that.
  EXPECT_TRUE(test::wait_until([&] { return participants.calls().size() == STOPPED_AND_STARTED.size(); }));
  EXPECT_EQ(participants.calls(), STOPPED_AND_STARTED);
  // A gate left closed would keep the application in maintenance after a successful restore.
  EXPECT_FALSE(app.context().maintenance_gate().closed());
}

TEST_F(BackupRoutes, UploadedPackagesAreRestoredWhateverTheLetterCaseOfTheirEnding) {
  const std::string name = create();
  const std::string bytes = read_file_bytes(backups() / name);
  rename_product();
  // The bytes are a valid package and the declared type is application/zip, so only the ending
  // .tar can be the reason for the refusal.
  auto refused = client.Post("/api/backups/restore-upload", test::MultipartItems{{"backup", bytes, "saved.tar", "application/zip"}});
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 422);
  EXPECT_EQ(json::parse(refused->body), json({{"detail", "请选择 .zip 格式的备份文件"}}));
  EXPECT_EQ(product_name(), "雨伞");

  auto answer = client.Post("/api/backups/restore-upload", test::MultipartItems{{"backup", bytes, "SAVED.ZIP", "application/zip"}});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(product_name(), "保温杯");
  EXPECT_TRUE(work_folders().empty());
}

// Leases are checked after the participants have been stopped, so a refusal at this point has to
// start them all again.
TEST_F(BackupRoutes, ALeaseRefusesTheRestoreAfterTheWorkerStopAndStartsEverythingAgain) {
  const std::string name = create();
  rename_product();
  const auto& database = app.context().database();
  // Acquired with a clock set to 2020, so the lease has long run out by the time the restore
  // checks. The refusal below names only the live window.
  profile_sessions::acquire(database, "doubao", "expired", "ui:0", "早已结束的窗口", 30,
                            *std::make_shared<ManualClock>(local_time_point(2020, 1, 1, 8, 0, 0)));
  profile_sessions::acquire(database, "doubao", "a", "ui:1", "手工打开豆包");
  auto refused = client.Post("/api/backups/" + name + "/restore");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 422);
  EXPECT_EQ(json::parse(refused->body), json({{"detail", "请先关闭正在使用 Profile 的窗口：手工打开豆包"}}));
  // Here the calls are compared without waiting: on a refusal the restart is complete before the
  // answer is sent.
  EXPECT_EQ(participants.calls(), STOPPED_AND_STARTED);
  EXPECT_EQ(product_name(), "雨伞");

  // The expired lease of an earlier day never blocked: once the window is closed, the restore runs.
  profile_sessions::release(database, "doubao", "a", "ui:1");
  auto restored = client.Post("/api/backups/" + name + "/restore");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 200);
  EXPECT_EQ(product_name(), "保温杯");
}

// Running work is checked before the first stop, unlike leases, and is answered with 409 instead
// of 422.
TEST_F(BackupRoutes, RunningWorkRefusesTheRestoreBeforeAnythingIsStopped) {
  const std::string name = create();
  app.context().database().connect([](RetryingConnection& conn) {
    conn.execute("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, product_snapshot, "
                 "publication_reference, created_at, updated_at) VALUES ('g1', 'p1', '2026-12-21', 2, 10, '{}', '{}', 'x', 'x')");
    conn.execute("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, created_at) "
                 "VALUES ('l1', 'g1', '美国', '英语', 2, 'global', 'x')");
    // Job 1 is running and job 2 is recovery_downloading. Both states count as running work, which
    // gives the 2 in the expected text.
    for (int n : {1, 2}) {
      conn.execute("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, created_at, "
                   "updated_at) VALUES (?, 'g1', 'l1', ?, ?, 'x', 'x')",
                   {"j" + std::to_string(n), n, n == 1 ? "running" : "recovery_downloading"});
    }
  });
  rename_product();
  auto refused = client.Post("/api/backups/" + name + "/restore");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 409);
  EXPECT_EQ(json::parse(refused->body), json({{"detail", "请先等待以下任务结束：2 个视频生成任务"}}));
  // An empty list shows that a refused restore does not disturb the jobs it is waiting for.
  EXPECT_TRUE(participants.calls().empty());
  EXPECT_EQ(product_name(), "雨伞");
}

// A multipart body whose file part is `size` bytes of zeros, produced as curl sends it.
long upload_zeros(int port, std::uint64_t size) {
  CURL* curl = curl_easy_init();
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "backup");
  curl_mime_filename(part, "huge.zip");
  // Holds how many bytes are still to be sent. It lives on this stack frame, which is enough
  // because the transfer ends inside curl_easy_perform.
  struct Zeros {
    std::uint64_t left;
  } zeros{size};
  // Producing the data on demand avoids holding more than two gibibytes in memory. The size given
  // here lets curl announce the length up front.
  curl_mime_data_cb(
      part, static_cast<curl_off_t>(size),
      [](char* buffer, std::size_t item, std::size_t count, void* arg) -> std::size_t {
        auto* z = static_cast<Zeros*>(arg);
        // Never fills more than curl's buffer or what is left. Once nothing is left it returns 0,
        // which curl takes as the end of the part.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(z->left, item * count));
        std::memset(buffer, 0, n);
        z->left -= n;
        return n;
      },
      nullptr, nullptr, &zeros);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/backups/restore-upload";
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  // curl_easy_setopt is variadic, so the plus sign is needed to turn the lambda into a plain
  // function pointer. Returning less than was received would make curl abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t item, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, item * count);
    return item * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode sent = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_mime_free(form);
  curl_easy_cleanup(curl);
  // A transfer that failed gives -1, which no HTTP status can equal, and its body is not parsed.
  if (sent != CURLE_OK) return -1;
  EXPECT_EQ(json::parse(body), json({{"detail", "上传的备份文件过大"}}));
  return status;
}

TEST_F(BackupRoutes, AnUploadOverTwoGibibytesIsRefusedWhileItStreamsAndLeavesNothing) {
  const auto before = tree_of(app.root());
  // 2147483648 is two gibibytes; the extra byte takes the file part just past it.
  EXPECT_EQ(upload_zeros(app.port(), 2147483648ULL + 1), 422);
  EXPECT_TRUE(work_folders().empty());
  // The whole tree under the root must be as before, so no partial upload may remain, inside the
  // backups folder or elsewhere.
  EXPECT_EQ(tree_of(app.root()), before);
  EXPECT_TRUE(participants.calls().empty());
  EXPECT_EQ(integrity_of(app.context().database()), "ok");
}

}  // namespace
}  // namespace korv::console
