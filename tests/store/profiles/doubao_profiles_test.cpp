// Doubao profiles: registration, the runtime view, readiness, confirmations, edits, the folder
// sync and the guarded deletion, over a real store and a fixture tree of profile folders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "store/base/errors.h"
#include "store/profiles/profile_sessions.h"
#include "store/profiles/repository_doubao_profiles.h"
#include "store/requests/catalogue_requests.h"
#include "support/store_rows.h"
#include "support/temp_store.h"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The fixture hands this spec to the profile family, and install_extension builds its folder from
// the same extension_id, so the two agree. The fixture manifest repeats version 1.0.0; keep them
// in step when changing either.
const ManagedExtensionSpec SPEC{"extid", "1.0.0", "bundle", "manifest", "https://chrome.example.invalid/extid"};

// Parent folders are created first because an ofstream does not create directories. An existing
// file is overwritten, and the temporary stream closes at the end of its statement, so the content
// is written before the next step of a test reads it.
void touch(const fs::path& file, const std::string& content = "{}") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

// Directory iteration has no defined order, so the names are sorted before tests compare whole
// lists. A missing folder gives an empty list, the same as an empty one, which lets a test check a
// trash folder that was never created.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DoubaoProfilesTest : public ::testing::Test {
 protected:
  // The family shares the repository's context, so leases taken through repo and rows changed
  // through profiles meet in one store. The extension spec is passed as a callable, not as a
  // value.
  DoubaoProfilesTest() : repo(store.repository()), profiles(repo.shared_context(), [] { return SPEC; }) {}

  // A local_path such as profiles/a, stored relative, stands for the folder a under this root.
  fs::path root() const { return store.root.path() / "profiles"; }

  // A profile row written straight into the file.
  void profile(const std::string& id, const std::string& name, const std::string& local_path,
               const std::string& status = "available", const std::string& extra_sql = "") const {
    // Writing the row directly bypasses the checks of create_profile, so tests can store names and
    // paths that registration refuses. Columns not listed here keep their schema defaults.
    store.exec("INSERT INTO profiles (id, name, local_path, status, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, '2026-12-01T00:00:00', '2026-12-01T00:00:00')",
               {id, name, local_path, status});
    // extra_sql becomes part of the statement text as a SET list, so it has to be valid SQL with
    // its own quoting; only the id is bound.
    if (!extra_sql.empty()) store.exec("UPDATE profiles SET " + extra_sql + " WHERE id = ?", {id});
  }
  void install_extension(const fs::path& folder) const {
    // This is Chrome's own layout for an installed extension: the Default profile, the extension
    // id, then a folder made of the version and a suffix.
    touch(folder / "Default" / "Extensions" / SPEC.extension_id / "1.0.0_0" / "manifest.json",
          R"({"version": "1.0.0"})");
  }
  // A column name cannot be bound as a parameter, so it is joined into the query. Values come back
  // as text, so a number is compared as "6", and at(0) throws when the id has no row.
  std::string column(const std::string& id, const std::string& name) const {
    return store.query("SELECT " + name + " FROM profiles WHERE id = ?", {id}).at(0)[0].as_text();
  }
  // A job (with its group and language task) for the reservation and archive rows.
  std::string job(const std::string& n, const std::string& extra_sql = "") const {
    // Jobs of one test share product p1, so it is inserted only when the first job is made.
    if (store.query("SELECT 1 FROM products WHERE id = 'p1'").empty())
      store.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', 'p', 'x', 'x')");
    const std::string id = insert_generation_job(store, n, "p1");
    if (!extra_sql.empty()) store.exec("UPDATE generation_jobs SET " + extra_sql + " WHERE id = ?", {id});
    return id;
  }
  void archive(const std::string& id, const std::string& job_id, const std::string& profile_id,
               const std::string& state) const {
    // The 'x' timestamps are fillers that no test compares; the state is what decides whether a
    // deletion is refused.
    store.exec("INSERT INTO video_archive_transactions (id, generation_job_id, profile_id, flow, state, created_at, "
               "updated_at) VALUES (?, ?, ?, 'worker', ?, 'x', 'x')",
               {id, job_id, profile_id, state});
  }

  // Members are built in declaration order: repo comes from store, and profiles takes its context
  // from repo. Reordering them would make the constructor use objects that do not exist yet.
  test::TempStore store;
  SchedulerRepository repo;
  DoubaoProfileFamily profiles;
};

// ---- registration --------------------------------------------------------------------------------

TEST_F(DoubaoProfilesTest, WizardNameRules) {
  const std::string refused = "422 Profile 名称不能包含路径或 Windows 非法字符。";
  struct Case {
    std::string name, error;
  };
  // The loop runs against one store, so the accepted names leave a row and a folder behind for the
  // checks after it. The tab in the fourth case is trimmed away, while the trailing dot in the
  // second is refused.
  const std::vector<Case> cases = {
      {"a/b", refused},  {"name.", refused}, {"..", refused}, {"name\t", "no error"},  // trimmed first
      {"a:b", refused},  {"bad\x01", refused}, {"", refused}, {"a\\b", refused},
      {"豆包 一号", "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schemas::ProfileWizardCreate request;
    request.name = c.name;
    // status_error_of turns a thrown status error into its code, a space and its message, or gives
    // "no error" when the call returns. The texts are compared whole, punctuation included.
    EXPECT_EQ(status_error_of([&] { profiles.create_profile_login_wizard(request); }), c.error);
  }
  // Only the two accepted names have folders, so a refused request leaves nothing on disk. The
  // folder for the name with the tab is plain "name".
  EXPECT_EQ(entries(root()), (std::vector<std::string>{"name", "豆包 一号"}));

  schemas::ProfileWizardCreate request;
  request.name = "豆包 一号";
  request.cooldown_seconds = 60;
  // The first registration left both a row and a folder, yet the answer is the one about the name:
  // the name is checked before the folder. The next case has a folder without a row and gets the
  // folder message.
  EXPECT_EQ(status_error_of([&] { profiles.create_profile_login_wizard(request); }), "422 已存在同名 Profile，请使用另一个名称。");
  fs::create_directories(root() / "taken");
  request.name = "taken";
  EXPECT_EQ(status_error_of([&] { profiles.create_profile_login_wizard(request); }),
            "422 同名 Profile 目录已存在，请扫描已有目录或使用另一个名称。");

  const auto rows = store.query("SELECT id, local_path, status FROM profiles WHERE name = '豆包 一号'");
  ASSERT_EQ(rows.size(), 1u);
  // The row keeps the path relative to the data root, while the answer below gives it as an
  // absolute path in both path fields.
  EXPECT_EQ(rows[0].text("local_path"), "profiles/豆包 一号");
  const ordered_json answer = profiles.get_profile(rows[0].text("id"));
  EXPECT_EQ(answer["status"], "login_pending");
  EXPECT_EQ(answer["login_state"], "not_logged_in");
  EXPECT_EQ(answer["local_path"], (root() / "豆包 一号").string());
  EXPECT_EQ(answer["resolved_local_path"], (root() / "豆包 一号").string());
  EXPECT_EQ(answer["watermark_extension_installed"], false);
  EXPECT_EQ(answer["watermark_extension_message"], "未发现去水印扩展");
  EXPECT_EQ(answer["session_lock"], nullptr);
}

TEST_F(DoubaoProfilesTest, HandRegistrationKeepsThePathText) {
  // The values are name, path, daily capacity, cooldown in seconds and priority, in that order.
  // The spaces around the path are there to be trimmed.
  schemas::ProfileCreate request{"手工", "  /somewhere/else/chrome  ", 5, 120, 7};
  const ordered_json answer = profiles.create_profile(request);
  EXPECT_EQ(answer["local_path"], "/somewhere/else/chrome");  // outside the root: never resolved
  EXPECT_EQ(answer["resolved_local_path"], "");
  // With no resolved folder the message says the browser folder is missing, whereas a wizard
  // profile, whose folder exists, is told that no extension was found. The login state is likewise
  // unknown instead of not_logged_in.
  EXPECT_EQ(answer["watermark_extension_message"], "Profile 浏览器目录缺失");
  EXPECT_EQ(answer["login_state"], "unknown");
  EXPECT_EQ(answer["daily_capacity"], 5);
  EXPECT_EQ(answer["cooldown_seconds"], 120);
  EXPECT_EQ(answer["priority"], 7);
  EXPECT_EQ(answer["login_window"], nullptr);
}

TEST_F(DoubaoProfilesTest, HandRegistrationRefusesTakenNamesAndFoldersAndTheWizardsBadNames) {
  fs::create_directories(root() / "taken");
  profiles.create_profile(schemas::ProfileCreate{"手工", "/somewhere/else/chrome", 6, 480, 100});
  // This path is relative and a case below gives the same folder as an absolute path, so the
  // duplicate is found by the folder meant and not by the text. The row before it lies outside the
  // root and is matched after trimming.
  profiles.create_profile(schemas::ProfileCreate{"登记", "profiles/taken", 6, 480, 100});
  const struct {
    const char* name;
    std::string path;
    const char* refusal;
  } cases[] = {
      {"手工", "/another/folder", "422 已存在同名 Profile"},
      {" 手工 ", "/another/folder", "422 已存在同名 Profile"},
      {"别名", " /somewhere/else/chrome ", "422 该目录已登记为其他 Profile"},
      {"别名", (root() / "taken").string(), "422 该目录已登记为其他 Profile"},  // the same folder, written otherwise
      {"店铺A:主号", "/x", "422 Profile 名称不能包含路径或 Windows 非法字符"},
      {"a/b", "/x", "422 Profile 名称不能包含路径或 Windows 非法字符"},
      {"结尾.", "/x", "422 Profile 名称不能包含路径或 Windows 非法字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_error_of([&] { profiles.create_profile(schemas::ProfileCreate{c.name, c.path, 6, 480, 100}); }),
              c.refusal);
  }
  // The two rows come from the setup, so none of the seven refusals wrote anything.
  EXPECT_EQ(store.query("SELECT COUNT(*) FROM profiles").at(0)[0].as_int(), 2);
}

TEST_F(DoubaoProfilesTest, TheAnswerCarriesTheLastLoginWindowsOwnState) {
  // The state is read from the wording of the log: two different texts about an opened window both
  // give open, and a failure keeps its full detail in the message. Without a log the whole
  // login_window value is null.
  const struct {
    const char* folder;
    const char* log;  // nullptr: no log file
    ordered_json expected;
  } cases[] = {
      {"none", nullptr, nullptr},
      {"open", "登录窗口已打开；等待用户完成登录并关闭浏览器。\n",
       {{"state", "open"}, {"message", "登录窗口已打开；等待用户完成登录并关闭浏览器。"}}},
      {"closed", "浏览器窗口已关闭。\n", {{"state", "closed"}, {"message", "浏览器窗口已关闭。"}}},
      {"failed", "登录窗口异常：Could not launch Chrome: exited with status 1\n",
       {{"state", "failed"}, {"message", "登录窗口异常：Could not launch Chrome: exited with status 1"}}},
      {"native", "已使用原生 Chrome 打开登录窗口；请完成登录后关闭浏览器。\n",
       {{"state", "open"}, {"message", "已使用原生 Chrome 打开登录窗口；请完成登录后关闭浏览器。"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::create_directories(root() / c.folder);
    if (c.log) touch(root() / c.folder / "profile-login.log", c.log);
    profile(c.folder, c.folder, std::string("profiles/") + c.folder);
    // The expected message is the log line without its line break.
    EXPECT_EQ(profiles.get_profile(c.folder)["login_window"], c.expected);
  }
}

// ---- runtime view and readiness ------------------------------------------------------------------

TEST_F(DoubaoProfilesTest, RuntimeViewShowsTodaysUsageLoginAndLease) {
  // A Local State file makes the folder count as logged in, and the installed extension makes it
  // ready. The other two profiles have no folder at all.
  touch(root() / "spent" / "Local State");
  install_extension(root() / "spent");
  // The clock stands on 2026-12-21. Both exhausted profiles have used 6, but this one's counters
  // and block carry the day before, so the view shows it as available with 0 used; the next one's
  // are dated today and stay in force.
  profile("spent", "spent", "profiles/spent", "quota_exhausted",
          "daily_usage_date = '2026-12-20', daily_used = 6, blocked_date = '2026-12-20'");
  profile("today", "today", "profiles/today", "quota_exhausted",
          "daily_usage_date = '2026-12-21', daily_used = 6, blocked_date = '2026-12-21'");
  profile("attn", "attn", "profiles/attn", "attention");
  // The owner is a worker, not a browser window, which is why the view below says the lease cannot
  // be released interactively.
  repo.profile_sessions().acquire_profile_session("doubao", "spent", "worker:w1:j1", "生成视频");

  const ordered_json spent = profiles.get_profile("spent");
  EXPECT_EQ(spent["status"], "available");
  EXPECT_EQ(spent["daily_used"], 0);
  EXPECT_EQ(spent["blocked_date"], "");
  EXPECT_EQ(spent["login_state"], "logged_in");
  EXPECT_EQ(spent["watermark_extension_ready"], true);
  EXPECT_EQ(spent["watermark_extension_version"], "1.0.0");
  EXPECT_EQ(spent["session_lock"]["purpose"], "生成视频");
  EXPECT_EQ(spent["session_lock"]["can_release_interactive"], false);
  // The view shows the purpose of a lease but keeps its owner id out of the answer.
  EXPECT_FALSE(spent["session_lock"].contains("owner_id"));
  EXPECT_EQ(column("spent", "status"), "quota_exhausted");  // the row is not changed
  EXPECT_EQ(column("spent", "daily_used"), "6");

  const ordered_json today = profiles.get_profile("today");
  EXPECT_EQ(today["status"], "quota_exhausted");
  EXPECT_EQ(today["daily_used"], 6);
  EXPECT_EQ(profiles.get_profile("attn")["login_state"], "needs_attention");

  // An expired lease is purged by the view.
  store.clock->advance(std::chrono::seconds(7200));
  EXPECT_EQ(profiles.get_profile("spent")["session_lock"], nullptr);
  EXPECT_TRUE(store.query("SELECT 1 FROM profile_session_locks").empty());

  std::vector<std::string> order;
  // A lower priority number comes first, so zz leads despite its name. The other three share the
  // default priority and follow by name, not in the order they were inserted.
  profile("first", "zz", "profiles/zz", "available", "priority = 1");
  for (const auto& p : profiles.list_profiles()) order.push_back(p["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"zz", "attn", "spent", "today"}));
  EXPECT_EQ(status_error_of([&] { profiles.get_profile("missing"); }), "404 Profile 不存在");
}

TEST_F(DoubaoProfilesTest, Readiness) {
  // The clock stands at 2026-12-21T10:00:00.
  profile("ready", "ready", "profiles/a");
  // Usage counts only for its own date: 6 used on the 20th does not fill the 21st, while the same
  // number dated the 21st in the next row does.
  profile("yesterday-full", "b", "profiles/b", "available", "daily_usage_date = '2026-12-20', daily_used = 6");
  profile("full", "c", "profiles/c", "available", "daily_usage_date = '2026-12-21', daily_used = 6");
  // 09:55:00 plus 480 seconds is 10:03:00, still ahead of the clock. In the next row 09:52:00 plus
  // 480 seconds is exactly 10:00:00, which tests the edge of the cooldown.
  profile("cooling", "d", "profiles/d", "available", "last_submitted_at = '2026-12-21T09:55:00', cooldown_seconds = 480");
  profile("cooled", "e", "profiles/e", "available", "last_submitted_at = '2026-12-21T09:52:00', cooldown_seconds = 480");
  profile("entry-wait", "f", "profiles/f", "available", "page_entry_retry_after = '2026-12-21T10:05:00'");
  // The retry time equals the clock to the second, the edge case for a wait that has just ended;
  // the row before it still has five minutes to go.
  profile("entry-ok", "g", "profiles/g", "available", "page_entry_retry_after = '2026-12-21T10:00:00'");
  profile("attention", "h", "profiles/h", "attention");
  profile("quota-old", "i", "profiles/i", "quota_exhausted", "daily_usage_date = '2026-12-20'");
  profile("disabled", "j", "profiles/j", "available", "enabled = 0");
  // Ten rows exist and the disabled one is left out, giving 9 configured. Four rows stored as
  // available have no limit in force: ready, yesterday-full, cooled and entry-ok.
  EXPECT_EQ(profiles.get_profile_readiness(), ordered_json::parse(R"({"available_profiles": 4,
      "attention_profiles": 1, "quota_exhausted_profiles": 1, "configured_profiles": 9})"));
  // With no profiles the counts are still answered, as zero, and nothing is thrown.
  store.exec("DELETE FROM profiles");
  EXPECT_EQ(profiles.get_profile_readiness()["configured_profiles"], 0);
}

// ---- confirmations -------------------------------------------------------------------------------

TEST_F(DoubaoProfilesTest, ConfirmLoginReleasesTheWindowLeaseEvenWhenRefused) {
  // The folder exists but holds no Local State yet, so the first confirmation fails for the
  // missing login and not for a missing folder.
  fs::create_directories(root() / "w");
  profile("w", "w", "profiles/w", "login_pending",
          "captcha_rest_until = '2026-12-21T11:00:00', captcha_rest_count = 2, last_error = 'x'");
  // A login window's lease has an owner of ui: followed by 32 characters; this prefix sets it
  // apart from a worker's lease.
  const std::string ui = "ui:" + std::string(32, 'a');
  repo.profile_sessions().acquire_profile_session("doubao", "w", ui, "登录窗口");
  EXPECT_EQ(status_error_of([&] { profiles.confirm_profile_login("w"); }),
            "422 尚未检测到浏览器登录目录。请先在弹出的 Chrome 中完成登录并关闭浏览器窗口。");
  // The lease is gone although the call was refused, so its release is not undone with the
  // refusal. Otherwise a closed window would keep the profile occupied until the lease ran out.
  EXPECT_TRUE(store.query("SELECT 1 FROM profile_session_locks").empty());
  EXPECT_EQ(column("w", "status"), "login_pending");

  // A worker's lease is never touched by the confirmation.
  repo.profile_sessions().acquire_profile_session("doubao", "w", "worker:w1:j1", "生成");
  touch(root() / "w" / "Local State");
  const ordered_json answer = profiles.confirm_profile_login("w");
  EXPECT_EQ(answer["status"], "available");
  EXPECT_EQ(answer["login_state"], "logged_in");
  // The rest was set to last until 11:00, an hour past the clock, so a successful confirmation
  // ends it early and resets its count and the last error.
  EXPECT_EQ(answer["captcha_rest_until"], nullptr);
  EXPECT_EQ(answer["captcha_rest_count"], 0);
  EXPECT_EQ(answer["last_error"], "");
  EXPECT_EQ(store.query("SELECT owner_id FROM profile_session_locks").at(0).text("owner_id"), "worker:w1:j1");

  profile("gone", "gone", "profiles/gone");
  EXPECT_EQ(status_error_of([&] { profiles.confirm_profile_login("gone"); }), "422 Profile 浏览器目录不存在，无法完成登录。");
  // This message ends with a full stop, as does the one from delete_profile, while get_profile,
  // update_profile and confirm_profile_extension answer without it. The exact comparison keeps
  // both forms.
  EXPECT_EQ(status_error_of([&] { profiles.confirm_profile_login("missing"); }), "404 Profile 不存在。");
}

TEST_F(DoubaoProfilesTest, ConfirmExtension) {
  fs::create_directories(root() / "x");
  // All three profiles are in attention, so the text of last_error decides: this one names a page
  // fault and is refused, though its folder exists.
  profile("other", "other", "profiles/x", "attention", "last_error = '页面异常'");
  // The folder x2 is not created until later, yet its path lies under the root and resolves, so
  // the refusal is about the extension. The path /elsewhere in the next row does not resolve and
  // gets the message about the missing folder.
  profile("ext", "ext", "profiles/x2", "attention", "last_error = '未检测到去水印扩展'");
  profile("nofolder", "nofolder", "/elsewhere", "attention", "last_error = '去水印扩展缺失'");
  struct Case {
    std::string id, error;
  };
  for (const Case& c : std::vector<Case>{{"missing", "404 Profile 不存在"},
                                         {"other", "422 该 Profile 当前不处于扩展待处理状态"},
                                         {"nofolder", "422 Profile 浏览器目录不存在，请恢复包含 Profile 的备份或重新登录"},
                                         {"ext", "422 尚未检测到可读取的去水印扩展。请安装完成后关闭浏览器窗口，再检查一次。"}})
    EXPECT_EQ(status_error_of([&] { profiles.confirm_profile_extension(c.id); }), c.error) << c.id;
  install_extension(root() / "x2");
  const ordered_json answer = profiles.confirm_profile_extension("ext");
  EXPECT_EQ(answer["status"], "available");
  EXPECT_EQ(answer["last_error"], "");
  // The first confirmation moved the profile out of attention, so a repeated one is refused
  // instead of passing silently.
  EXPECT_EQ(status_error_of([&] { profiles.confirm_profile_extension("ext"); }), "422 该 Profile 当前不处于扩展待处理状态");
}

// ---- edits ---------------------------------------------------------------------------------------

TEST_F(DoubaoProfilesTest, UpdateAndEnable) {
  profile("a", "a", "profiles/a");
  // The colon would be refused by registration; the row stands for a name stored without that
  // check.
  profile("b", "b:legacy", "profiles/b");
  struct Case {
    std::string id, name, error;
  };
  // The cases run in order on the same two rows. The duplicate of " a " must come before the last
  // case, which renames that profile. The first name is a single full-width space and counts as
  // empty after trimming. The name b:legacy given to profile a is both taken and malformed, and
  // the malformed name is reported.
  const std::vector<Case> cases = {
      {"a", "　", "422 Profile 名称不能为空"},
      {"missing", "x", "404 Profile 不存在"},
      {"a", "b:legacy", "422 Profile 名称不能包含路径或 Windows 非法字符"},
      {"a", "new/name", "422 Profile 名称不能包含路径或 Windows 非法字符"},
      {"b", "b:legacy", "no error"},  // an unchanged name is not judged again
      {"b", " a ", "422 已存在同名 Profile"},
      {"a", " 新名字 ", "no error"},
  };
  for (const Case& c : cases) {
    schemas::ProfileUpdate request{c.name, 3, 30, 5};
    EXPECT_EQ(status_error_of([&] { profiles.update_profile(c.id, request); }), c.error) << c.id << " " << c.name;
  }
  EXPECT_EQ(column("a", "name"), "新名字");
  EXPECT_EQ(column("a", "local_path"), "profiles/a");  // the folder never moves
  EXPECT_EQ(column("a", "daily_capacity"), "3");

  // The flag is answered as the integer 0 or 1, not as a JSON boolean.
  EXPECT_EQ(profiles.set_profile_enabled("a", false)["enabled"], 0);
  EXPECT_EQ(profiles.set_profile_enabled("a", true)["enabled"], 1);
  EXPECT_EQ(status_error_of([&] { profiles.set_profile_enabled("missing", true); }), "404 Profile 不存在");
}

// ---- folder sync ---------------------------------------------------------------------------------

TEST_F(DoubaoProfilesTest, SyncRegistersRebindsAndSkipsDeletedFolders) {
  // A sync with nothing to register still leaves the root folder in place, as the next check
  // shows.
  EXPECT_EQ(profiles.sync_local_profiles(), ordered_json::array());
  EXPECT_TRUE(fs::is_directory(root()));

  for (const char* name : {"alpha", "beta", "restored", "gamma", "ext"}) fs::create_directories(root() / name);
  touch(root() / "a-file");  // not a folder
  // This record marks the folder as deleted by a user, so the sync passes over it although it is
  // there on disk.
  store.exec("INSERT INTO deleted_profile_directories (local_path, deleted_at) VALUES ('profiles/restored', 'x')");
  profile("beta", "beta", "C:\\Users\\old\\profiles\\beta");  // outdated path of another machine
  // The name differs from the folder, so the match has to come from the path; otherwise the folder
  // would be registered a second time as gamma.
  profile("gamma", "手工 gamma", (root() / "gamma").string());  // registered by hand, absolute
  // The sync lifts attention only when the error concerns the extension and the extension is now
  // found. The next profile has a page error and stays as it is.
  profile("ext", "ext", "profiles/ext", "attention", "last_error = '去水印扩展未就绪'");
  profile("page", "page", "profiles/page", "attention", "last_error = '页面异常'");
  install_extension(root() / "ext");

  const ordered_json listed = profiles.sync_local_profiles();
  std::vector<std::string> names;
  for (const auto& p : listed) names.push_back(p["name"]);
  // The list lacks restored, which has a deletion record, and a-file, which is no folder. It keeps
  // page, although no folder was made for it: the sync does not drop rows whose folder is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "ext", "page", "手工 gamma"}));
  const auto alpha = store.query("SELECT * FROM profiles WHERE name = 'alpha'").at(0);
  EXPECT_EQ(alpha.text("local_path"), "profiles/alpha");
  EXPECT_EQ(alpha.integer("cooldown_seconds"), 300);
  EXPECT_EQ(alpha.integer("daily_capacity"), 6);
  EXPECT_EQ(alpha.integer("priority"), 100);
  EXPECT_EQ(alpha.text("status"), "available");
  EXPECT_EQ(column("beta", "local_path"), "profiles/beta");
  EXPECT_EQ(column("ext", "status"), "available");
  EXPECT_EQ(column("page", "status"), "attention");
  // Running it again changes nothing.
  profiles.sync_local_profiles();
  // The five are alpha, beta, ext, page and gamma; only alpha was added by the sync.
  EXPECT_EQ(store.query("SELECT COUNT(*) FROM profiles").at(0)[0].as_int(), 5);
}

// ---- deletion ------------------------------------------------------------------------------------

TEST_F(DoubaoProfilesTest, DeleteMovesTheFolderToTheTrashAndClearsReferences) {
  fs::create_directories(root() / "keep");
  touch(root() / "del" / "Local State");
  profile("del", "del", "profiles/del");
  profile("keep", "keep", "profiles/keep");
  // One job refers to the profile in three columns. It stays queued throughout, so these
  // references are cleared and do not block the deletion.
  const std::string reserved = job("1", "reserved_profile_id = 'del', reserved_at = 'x', assigned_profile_id = 'del', "
                                        "captcha_retry_preferred_profile_id = 'del'");
  // A committed archive does not stand in the way and its row is removed. A prepared one refuses
  // the deletion, as the next test shows.
  archive("ar1", reserved, "del", "committed");
  // Being the current profile of the rotation does not block a deletion, whereas being the active
  // profile does.
  store.exec("UPDATE worker_runtime SET rotation_current_profile_id = 'del'");
  store.exec("INSERT INTO worker_slots (slot_number, profile_id, updated_at) VALUES (1, 'del', 'x')");
  store.exec("INSERT INTO execution_events (id, generation_job_id, profile_id, event_type, created_at) "
             "VALUES ('e1', ?, 'del', 'claimed', 'x')",
             {reserved});

  profiles.delete_profile("del");
  EXPECT_EQ(entries(root()), std::vector<std::string>{"keep"});
  // The trash lies outside the profiles root, so a sync does not find the moved folder there.
  const auto trashed = entries(store.root.app() / "trash" / "profiles");
  ASSERT_EQ(trashed.size(), 1u);
  // The trashed name is the folder name, the clock's 2026-12-21T10:00:00 as plain digits, and
  // eight hex digits that differ between runs, hence a pattern instead of a fixed text.
  EXPECT_TRUE(std::regex_match(trashed[0], std::regex("del-20261221100000-[0-9a-f]{8}"))) << trashed[0];
  EXPECT_TRUE(fs::exists(store.root.app() / "trash" / "profiles" / trashed[0] / "Local State"));

  EXPECT_TRUE(store.query("SELECT 1 FROM profiles WHERE id = 'del'").empty());
  EXPECT_EQ(store.query("SELECT local_path FROM deleted_profile_directories").at(0).text("local_path"), "profiles/del");
  const auto j = store.query("SELECT * FROM generation_jobs").at(0);
  EXPECT_TRUE(j.is_null("reserved_profile_id") && j.is_null("reserved_at") && j.is_null("assigned_profile_id") &&
              j.is_null("captcha_retry_preferred_profile_id"));
  // The job outlives the profile with its status unchanged. The runtime, slot and event rows below
  // also stay, with only their profile reference set to null.
  EXPECT_EQ(j.text("status"), "queued");
  EXPECT_TRUE(store.query("SELECT 1 FROM video_archive_transactions").empty());
  EXPECT_TRUE(store.query("SELECT rotation_current_profile_id FROM worker_runtime").at(0).is_null("rotation_current_profile_id"));
  EXPECT_TRUE(store.query("SELECT profile_id FROM worker_slots").at(0).is_null("profile_id"));
  EXPECT_TRUE(store.query("SELECT profile_id FROM execution_events").at(0).is_null("profile_id"));

  // The folder restored by hand is not registered again.
  fs::create_directories(root() / "del");
  // The deletion record, not the missing folder, is what holds here: the folder is back under its
  // old name and the sync still adds no row.
  profiles.sync_local_profiles();
  EXPECT_TRUE(store.query("SELECT 1 FROM profiles WHERE name = 'del'").empty());
  EXPECT_EQ(status_error_of([&] { profiles.delete_profile("del"); }), "404 Profile 不存在。");
}

TEST_F(DoubaoProfilesTest, DeleteRefusalsLeaveTheFolder) {
  fs::create_directories(root() / "busy");
  profile("busy", "busy", "profiles/busy");
  struct Case {
    std::string setup, error;
  };
  const std::vector<Case> cases = {
      {"window", "422 该 Profile 正在被浏览器流程占用，关闭窗口后再删除。"},
      {"running", "422 该 Profile 正在执行任务，无法删除。请等待任务完成后再试。"},
      {"active", "422 该 Profile 正在执行任务，无法删除。请等待任务完成后再试。"},
      {"prepared", "422 该 Profile 仍有未完成的视频归档，无法删除。请先完成或恢复归档后再试。"},
      {"delete fails", "SQLite"},
  };
  // The counter gives each case its own job and archive ids, since the jobs of earlier cases stay
  // in the store.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    const std::string id = std::to_string(++n);
    // These four statements undo the earlier cases so that each refusal has a single cause. The
    // job from the running case goes back to queued but keeps its assigned profile, which alone
    // does not block a deletion.
    store.exec("DELETE FROM profile_session_locks");
    store.exec("UPDATE worker_runtime SET active_profile_id = NULL");
    store.exec("DELETE FROM video_archive_transactions");
    store.exec("UPDATE generation_jobs SET status = 'queued'");
    if (c.setup == "window") repo.profile_sessions().acquire_profile_session("doubao", "busy", "ui:" + std::string(32, 'b'), "窗口");
    if (c.setup == "running") job(id, "status = 'running', assigned_profile_id = 'busy'");
    if (c.setup == "active") store.exec("UPDATE worker_runtime SET active_profile_id = 'busy'");
    if (c.setup == "prepared") archive("ar" + id, job(id), "busy", "prepared");
    // The trigger makes the database refuse the row's removal, so the folder has to be in its
    // place after a failure inside the deletion too. It is never dropped, so this case must stay
    // last.
    if (c.setup == "delete fails")
      store.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON profiles BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::string error;
    try {
      profiles.delete_profile("busy");
      error = "no error";
    } catch (const SqliteError&) {
      error = "SQLite";
    } catch (const std::exception& e) {
      // The bare throw inside the lambda raises the exception being handled once more, which lets
      // status_error_of format it like in the other tests.
      error = status_error_of([&] { throw; });
    }
    EXPECT_EQ(error, c.error);
    // After every refusal the folder, the row and the empty trash are as before, and no deletion
    // record exists that would hide the folder from a later sync.
    EXPECT_EQ(entries(root()), std::vector<std::string>{"busy"});
    EXPECT_EQ(entries(store.root.app() / "trash" / "profiles"), std::vector<std::string>{});
    EXPECT_EQ(store.query("SELECT COUNT(*) FROM profiles").at(0)[0].as_int(), 1);
    EXPECT_TRUE(store.query("SELECT 1 FROM deleted_profile_directories").empty());
  }
  // A window's lease refuses the deletion before the profile is even looked up.
  repo.profile_sessions().acquire_profile_session("doubao", "nobody", "ui:" + std::string(32, 'c'), "窗口");
  // No row has this id, so a lookup made first would answer 404.
  EXPECT_EQ(status_error_of([&] { profiles.delete_profile("nobody"); }), "422 该 Profile 正在被浏览器流程占用，关闭窗口后再删除。");
}

TEST_F(DoubaoProfilesTest, DeletingAProfileStoredAsTheRootMovesNothing) {
  for (const char* name : {"one", "two"}) touch(root() / name / "Local State");
  profile("rooted", "rooted", "profiles");
  // The path profiles/one/.. leads back to the root itself. Moving what either row points at would
  // take the folders of all profiles along.
  profile("dotted", "dotted", "profiles/one/..");
  profiles.delete_profile("rooted");
  profiles.delete_profile("dotted");
  EXPECT_EQ(entries(root()), (std::vector<std::string>{"one", "two"}));
  // Even the profiles folder inside the trash is not created when there is nothing to move.
  EXPECT_EQ(entries(store.root.app() / "trash"), std::vector<std::string>{});
  // The record falls back to the folder named after the profile.
  std::vector<std::string> recorded;
  for (const Row& row : store.query("SELECT local_path FROM deleted_profile_directories ORDER BY local_path"))
    recorded.push_back(row.text("local_path"));
  EXPECT_EQ(recorded, (std::vector<std::string>{"profiles/dotted", "profiles/rooted"}));
}

TEST_F(DoubaoProfilesTest, DeletingARenamedProfileRecordsItsRealFolder) {
  touch(root() / "alpha" / "Local State");
  profile("a", "alpha", "profiles/alpha");
  // The rename changes the name only; the folder is still alpha.
  profiles.update_profile("a", schemas::ProfileUpdate{"阿尔法", 6, 480, 100});
  profiles.delete_profile("a");
  EXPECT_EQ(entries(root()), std::vector<std::string>{});
  // Recording the new name instead would leave alpha unknown to the sync, which would then
  // register the returned folder as a new profile.
  EXPECT_EQ(store.query("SELECT local_path FROM deleted_profile_directories").at(0).text("local_path"), "profiles/alpha");
  // A backup that brings the folder back does not bring the profile back.
  touch(root() / "alpha" / "Local State");
  EXPECT_EQ(profiles.sync_local_profiles(), ordered_json::array());

  // A folder that does not resolve falls back to the name. A name stored before registration
  // applied the name rules still deletes: a plain component is recorded as it is, a name that
  // could be no folder records nothing.
  profile("b", "bad:name", "/outside/chrome");
  profiles.delete_profile("b");
  // The slash makes this two path components, so no folder directly under the root could bear the
  // name, and the list below has no entry for it.
  profile("s", "a/b", "/outside/slashed");
  profiles.delete_profile("s");
  EXPECT_EQ(store.query("SELECT COUNT(*) FROM profiles WHERE id IN ('b', 's')").at(0)[0].as_int(), 0);
  std::vector<std::string> recorded;
  for (const Row& row : store.query("SELECT local_path FROM deleted_profile_directories ORDER BY local_path"))
    recorded.push_back(row.text("local_path"));
  EXPECT_EQ(recorded, (std::vector<std::string>{"profiles/alpha", "profiles/bad:name"}));
  // A valid name is recorded in the same way when the path lies outside the root, although no
  // folder of that name exists.
  profile("c", "gone", "/outside/other");
  profiles.delete_profile("c");
  EXPECT_EQ(store.query("SELECT COUNT(*) FROM deleted_profile_directories WHERE local_path = 'profiles/gone'")
                .at(0)[0]
                .as_int(),
            1);
}

}  // namespace
}  // namespace korv::testing
