// The extension download test: the launcher (checks, the profile's lease, the "starting" status
// file, the child handed to the background reaper) and the status read.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "console/status_records.h"
#include "generation/doubao_download_test.h"
#include "generation/status_file.h"
#include "generation/worker_manager.h"
#include "platform/process.h"
#include "store/base/errors.h"
#include "store/base/ids.h"
#include "store/profiles/profile_sessions.h"
#include "store/profiles/repository_doubao_profiles.h"
#include "store/repository.h"
#include "store/requests/task_requests.h"

namespace korv::console {

namespace fs = std::filesystem;

namespace {

// Starts a download test in a detached child process and lets the client follow it through a
// status file. The POST route takes a lease on the profile, writes a "starting" record, spawns the
// child and answers with a test id; the GET route reads the file named after that id. The one id
// also forms the lease owner and goes into the child's arguments, so these must stay derived from
// the same value. A failure after the lease was taken gives it back before the error is answered.
constexpr const char* MESSAGE_TEST_STARTING = "正在启动豆包测试下载窗口…";
constexpr const char* MESSAGE_TEST_FOLDER_MISSING = "豆包 Profile 浏览器目录缺失；请先重新登录或还原包含 Profile 的备份";
constexpr const char* MESSAGE_TEST_NOT_AVAILABLE = "请先完成该豆包 Profile 的登录确认，再测试下载";
constexpr const char* MESSAGE_TEST_START_FAILED = "无法启动豆包测试下载：";
constexpr const char* MESSAGE_TEST_NOT_FOUND = "测试下载不存在";
constexpr const char* MESSAGE_TEST_UNREADABLE = "测试下载状态无法读取：";
constexpr const char* TEST_OWNER_PREFIX = "download-test:";
constexpr const char* TEST_PURPOSE = "去水印扩展测试";
// Two hours: 7200 / 3600 = 2.
constexpr int TEST_LEASE_SECONDS = 7200;

// Reads a text field without throwing: a missing key, a null or a number gives an empty string. A
// profile whose status is null thus fails the "available" comparison instead of raising a type
// error.
std::string text_of(const nlohmann::ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shared by the launcher and the status route, so the written and the polled path cannot drift
// apart. The id becomes part of a file name, which is why a caller passing an id from a request
// has to check its form first.
fs::path download_test_status_path(ConsoleContext& context, const std::string& test_id) {
  return context.app_root() / "download-tests" / (test_id + ".json");
}

// The arguments after the program: the mode word, the test's paths, then the lease's four.
std::vector<std::string> download_test_arguments(ConsoleContext& context, const fs::path& profile_dir,
                                                 const fs::path& status_path, const std::string& test_id,
                                                 const std::string& profile_id, const std::string& owner_id) {
  // Flags and values alternate as separate elements. The session kind, profile id and owner id
  // repeat what acquire_profile_session was given; if one changes there, it must change here too,
  // or the child would name a different lease.
  return {generation::DOWNLOAD_TEST_MODE,
          "--profile-dir", profile_dir.string(),
          "--selectors", (context.resource_root() / "config" / "selectors.yaml").string(),
          "--downloads-root", (context.app_root() / "downloads").string(),
          "--evidence-root", (context.app_root() / "evidence").string(),
          "--status-path", status_path.string(),
          "--test-id", test_id,
          "--database", context.database().path().string(),
          "--session-kind", "doubao",
          "--session-profile-id", profile_id,
          "--session-owner-id", owner_id};
}

// The checks come before the lease, so a refusal leaves nothing to undo. On success the lease is
// still held when this function returns.
nlohmann::ordered_json launch_download_test(ConsoleContext& context, const std::string& profile_id) {
  const SchedulerRepository& repo = context.repo();
  const auto profile = map_not_found([&] { return repo.doubao_profiles().get_profile(profile_id); });
  const auto folder = repo.resolve_profile_path(text_of(profile, "local_path"), "doubao");
  std::error_code error;
  // The error_code overload answers false instead of throwing, so a folder that cannot be examined
  // gets the same 422 as a missing one. The test of folder must come first because it is
  // dereferenced next.
  if (!folder || !fs::is_directory(*folder, error)) throw HttpError(422, MESSAGE_TEST_FOLDER_MISSING);
  if (text_of(profile, "status") != "available") throw HttpError(422, MESSAGE_TEST_NOT_AVAILABLE);

  const std::string test_id = random_hex(16);
  const std::string owner_id = TEST_OWNER_PREFIX + test_id;
  const auto sessions = repo.profile_sessions();
  // Stays outside the try block: when the lease is refused there is nothing of this test's to
  // release. The refusal becomes 422.
  map_invalid([&] { sessions.acquire_profile_session("doubao", profile_id, owner_id, TEST_PURPOSE, TEST_LEASE_SECONDS); });
  const nlohmann::ordered_json record = {{"status", "starting"}, {"message", MESSAGE_TEST_STARTING}};
  try {
    const fs::path status_path = download_test_status_path(context, test_id);
    // Written before the child starts. A later write could replace a status the child had already
    // stored, and an early poll could find no file.
    generation::write_status_object(status_path, record);
    platform::SpawnOptions child;
    // The program is the worker's own executable; the mode word that follows as first argument
    // selects the test.
    child.argv.push_back(context.worker_controller().executable().string());
    for (auto& argument : download_test_arguments(context, *folder, status_path, test_id, profile_id, owner_id))
      child.argv.push_back(std::move(argument));
    child.working_directory = context.data_root();
    platform::spawn_detached(child);
  } catch (const std::exception& failure) {
    // Must name the same kind, profile and owner as the acquisition. Without it a failed start
    // would leave the profile leased with no test running.
    sessions.release_profile_session("doubao", profile_id, owner_id);
    throw HttpError(500, MESSAGE_TEST_START_FAILED + std::string(failure.what()));
  }
  nlohmann::ordered_json answer = {{"test_id", test_id}};
  // Merges the record that was also written to the file, so this answer agrees with a first poll.
  // The ordered object keeps test_id in front.
  answer.update(record);
  return answer;
}

nlohmann::ordered_json read_download_test_file(const fs::path& path) {
  std::optional<nlohmann::ordered_json> record;
  try {
    record = read_status_json(path);
    // Thrown inside the try block on purpose, so the catch below gives it the same prefix and
    // status as a read failure. A file holding [] ends as 500.
    if (record && !record->is_object()) throw std::runtime_error("状态文件不是 JSON 对象");
  } catch (const std::runtime_error& failure) {
    throw HttpError(500, MESSAGE_TEST_UNREADABLE + std::string(failure.what()));
  }
  // An empty result means there is no such test, which is 404 and not a read failure.
  if (!record) throw HttpError(404, MESSAGE_TEST_NOT_FOUND);
  return *record;
}

}  // namespace

void register_download_test_routes(Routes& routes, ConsoleContext& context) {
  routes.post("/api/doubao-download-tests", [&context](const Request& request, Response& response) {
    const auto create = schemas::parse_DoubaoDownloadTestCreate(request.body);
    // 202 because the test has merely been started; its outcome is read through the GET route.
    response.json(launch_download_test(context, create.profile_id), 202);
  });
  routes.get("/api/doubao-download-tests/{test_id}", [&context](const Request& request, Response& response) {
    const std::string test_id = request.path_param("test_id");
    // Runs before the id is built into a path, and an ill-formed id gets the same answer as an
    // unknown test.
    if (!is_record_id(test_id)) throw HttpError(404, MESSAGE_TEST_NOT_FOUND);
    const auto record = read_download_test_file(download_test_status_path(context, test_id));
    nlohmann::ordered_json answer = {{"test_id", test_id}};
    // Copied by key after test_id: a test_id inside the file would replace the value but keep its
    // place in front.
    for (const auto& item : record.items()) answer[item.key()] = item.value();
    response.json(answer);
  });
  register_recovery_download_routes(routes, context);
}

}  // namespace korv::console
