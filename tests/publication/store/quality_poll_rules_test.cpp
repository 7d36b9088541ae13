// The rules around quality-result checks that end without a verdict: the give-up after 60 minutes
// and after three identical results, a failed check process (which gives the lease back and
// counts like a result), the re-attachment of an accepted submission, the recovered video id, and
// the start-up sweep of seller-centre browsers that no run owns (with a stand-in browser process).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/proc.h"
#include "publication/store/repository_publication_claims.h"
#include "publication/store/repository_publication_write_backs.h"
#include "publication/store/repository_quality_checks.h"
#include "store/base/clock.h"
#include "store/base/errors.h"
#include "support/child_run.h"
#include "support/publication_store.h"

// A stand-in seller-centre Chrome: it only waits to be ended.
KORV_CHILD_ROLE(browser_stand_in) {
  // pause returns after a handled signal, so the loop goes back to waiting. SIGTERM keeps its
  // default action here and ends the process, which the sweep test reads from the exit code.
  for (;;) ::pause();
}

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::status_error_of;

// Fixture with two enterprise profiles and one shop on each. The rule tests work on s1 and p1; the
// second pair lets the sweep test hold an unowned profile next to one in use.
class QualityPollRulesTest : public testing::PublicationStoreTest {
 protected:
  QualityPollRulesTest() {
    product("pr");
    profile("p1");
    profile("p2");
    shop({.id = "s1", .profile_id = "p1"});
    shop({.id = "s2", .profile_id = "p2"});
    for (const char* a : {"a1", "a2", "a3", "a4"}) asset(a, "pr");
  }

  QualityCheckFamily checks() const { return QualityCheckFamily(context()); }
  PublicationWriteBackFamily write_backs() const { return PublicationWriteBackFamily(context()); }
  // Host-local text for an instant that many minutes from the store's clock, negative for the
  // past. It serves both for writing rows and for the expected values, so the two agree in format.
  std::string local(int minutes) const { return format_local_iso(store.clock->now() + std::chrono::minutes(minutes)); }
  // Puts a task into the state in which a check may be rescheduled, with its submission set back
  // by the given minutes. Age is measured from that column, so tests choose the age without moving
  // the clock.
  void checking(const std::string& id, const std::string& asset, int submitted_minutes_ago) const {
    task({.id = id, .asset_id = asset, .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
          .quality_status = "checking", .workflow = "western_quality"});
    store.exec("UPDATE publication_tasks SET quality_submission_at = ?, external_video_id = '7000000000000000001' "
               "WHERE id = ?",
               {local(-submitted_minutes_ago), id});
  }
  std::string row(const std::string& id) const {
    // COALESCE turns a missing next check into empty text. Without it a NULL would swallow the
    // whole joined value after a give-up, when no next check is set.
    return value("SELECT status || '|' || quality_status || '|' || COALESCE(quality_next_poll_at, '') || '|' || "
                 "progress_message FROM publication_tasks WHERE id = ?",
                 {id});
  }
  std::string last_event(const std::string& id) const {
    // Ordered by rowid, because events written while the test clock stands still would share one
    // time and could not be told apart by it.
    return value("SELECT event_type || '|' || message FROM publication_task_events WHERE publication_task_id = ? "
                 "ORDER BY rowid DESC LIMIT 1",
                 {id});
  }
  void lease(const std::string& profile, const std::string& owner) const {
    store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, "
               "heartbeat_at, expires_at) VALUES ('enterprise', ?, ?, 'x', ?, ?, ?)",
               {profile, owner, local(0), local(0), local(10)});
  }
};

TEST_F(QualityPollRulesTest, CheckingGivesUpAfterSixtyMinutes) {
  // The two ages lie one minute either side of the limit: 59 is rescheduled for ten minutes later,
  // 61 is handed to a person.
  checking("young", "a1", 59);
  checking("old", "a2", 61);
  EXPECT_EQ(checks().reschedule_quality_poll("young", "列表没有这条视频", "/e/young"),
            (nlohmann::ordered_json{{"rescheduled", true}, {"escalated", false}}));
  EXPECT_EQ(row("young"), "ready_for_manual_publish|checking|" + local(10) + "|列表没有这条视频");
  const auto old = checks().reschedule_quality_poll("old", "质检仍在进行", "/e/old");
  EXPECT_TRUE(old["escalated"].get<bool>());
  // Giving up changes the task's status to attention and clears the next check, but the quality
  // status stays at checking since no verdict came. The last result is quoted inside the message.
  EXPECT_EQ(row("old"), "attention|checking||提交质检已超过 60 分钟仍无结论（最近一次：质检仍在进行）；已转人工处理，不再自动轮询。");
  EXPECT_EQ(last_event("old"),
            "quality_poll_gave_up|提交质检已超过 60 分钟仍无结论（最近一次：质检仍在进行）；已转人工处理，不再自动轮询。");
  // A task no longer checking is left alone.
  store.exec("UPDATE publication_tasks SET quality_status = 'passed_ready_to_publish' WHERE id = 'young'");
  // With the quality status moved on, the call answers false twice and so reports neither a new
  // check nor a give-up.
  EXPECT_EQ(checks().reschedule_quality_poll("young", "x", ""),
            (nlohmann::ordered_json{{"rescheduled", false}, {"escalated", false}}));
}

TEST_F(QualityPollRulesTest, ThreeIdenticalResultsEndAutomaticChecking) {
  // Five minutes of age keeps the sixty-minute rule out of this test, so only repetition can end
  // the checking.
  checking("same", "a1", 5);
  checking("inconclusive", "a2", 5);
  checking("mixed", "a3", 5);
  for (int i = 1; i <= 2; ++i) {
    // Blanks are normalised before results are compared: this text and the third one below differ
    // only in spacing and count as the same failure.
    EXPECT_FALSE(checks().reschedule_quality_poll("same", "  页面  报错 ", "")["escalated"].get<bool>()) << i;
    EXPECT_FALSE(checks().reschedule_quality_poll("inconclusive", "平台可能仍在处理", "")["escalated"].get<bool>()) << i;
  }
  const auto third = checks().reschedule_quality_poll("same", "页面 报错", "");
  EXPECT_TRUE(third["escalated"].get<bool>());
  // The count includes the current result: two rounds in the loop and this call make 3, which is
  // the limit.
  EXPECT_EQ(third["repeat_count"], 3);
  EXPECT_EQ(row("same"), "attention|checking||同一失败已连续出现 3 次（最近一次：页面 报错）；已转人工处理，不再自动轮询。");
  // Results that only say the platform is still processing never count.
  EXPECT_FALSE(checks().reschedule_quality_poll("inconclusive", "平台可能仍在处理", "")["escalated"].get<bool>());
  EXPECT_EQ(value("SELECT status FROM publication_tasks WHERE id = 'inconclusive'"), "ready_for_manual_publish");

  // A failed check process counts like a result, and gives the check's lease back each time.
  lease("p1", "publication:mixed");
  // First of three identical failures for this task, reported as an ordinary result. The two
  // process failures that follow bring the count to 2 and then 3, where it escalates.
  EXPECT_FALSE(checks().reschedule_quality_poll("mixed", "子进程异常", "")["escalated"].get<bool>());
  EXPECT_FALSE(checks().record_quality_poll_process_failure("mixed", "子进程异常", "/e/poll")["escalated"].get<bool>());
  EXPECT_EQ(count("profile_session_locks"), 0);
  EXPECT_EQ(last_event("mixed"), "quality_poll_process_failed|子进程异常");
  // The previous failure gave the lease back, so a new one is needed to show that the escalating
  // failure returns its lease too.
  lease("p1", "publication:mixed");
  EXPECT_TRUE(checks().record_quality_poll_process_failure("mixed", "子进程异常", "/e/poll")["escalated"].get<bool>());
  EXPECT_EQ(count("profile_session_locks"), 0);
  EXPECT_EQ(value("SELECT status || '|' || evidence_path FROM publication_tasks WHERE id = 'mixed'"), "attention|/e/poll");
}

TEST_F(QualityPollRulesTest, ReattachmentTakesTheReceiptOrRefuses) {
  task({.id = "pending", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "attention",
        .account_key = "old-key", .quality_status = "submission_pending", .workflow = "western_quality"});
  task({.id = "cancelled", .asset_id = "a2", .shop_id = "s1", .profile_id = "p1", .status = "cancelled",
        .quality_status = "submission_pending", .workflow = "western_quality"});
  // A video id of blanks counts as missing, and this is refused before anything on the task
  // changes, since the same task is attached successfully further down.
  EXPECT_EQ(status_error_of([&] { checks().reattach_quality_check_task("pending", "/e", {.video_id = "  "}); }),
            "422 缺少 TikTok 视频 ID，无法关联质检结果；请先到 TikTok 后台核对");
  EXPECT_EQ(status_error_of([&] { checks().reattach_quality_check_task("cancelled", "/e", {.video_id = "v12345678"}); }),
            "422 该任务当前状态不允许回挂质检；请先刷新任务列表");
  EXPECT_TRUE(checks().reattach_quality_check_task(
      "pending", "/e/pending", {.account_key = "", .account_name = "新账号", .product_reference = " T-77 ", .video_id = "v12345678"}));
  // The empty account key in the receipt keeps old-key, while the new name and the trimmed
  // reference T-77 are taken over. Submission and next check are both set to now, so the task is
  // due for a check at once.
  EXPECT_EQ(value("SELECT status || '|' || quality_status || '|' || external_video_id || '|' || "
                  "tiktok_publish_account_key || '|' || tiktok_publish_account_name || '|' || product_reference || '|' || "
                  "evidence_path || '|' || quality_submission_at || '|' || quality_next_poll_at "
                  "FROM publication_tasks WHERE id = 'pending'"),
            "ready_for_manual_publish|checking|v12345678|old-key|新账号|T-77|/e/pending|" + local(0) + "|" + local(0));
  // The first 24 characters are exactly the event type, so the wording of the message stays open.
  EXPECT_EQ(last_event("pending").substr(0, 24), "quality_check_reattached");
  EXPECT_EQ(value("SELECT tiktok_product_id FROM product_listing_mappings WHERE product_id = 'pr' AND shop_id = 's1' "
                  "AND country_code = 'US'"),
            "T-77");
  // Once attached it is no longer a pending submission.
  EXPECT_EQ(status_error_of([&] { checks().reattach_quality_check_task("pending", "/e", {.video_id = "v12345678"}); }),
            "422 该任务当前状态不允许回挂质检；请先刷新任务列表");
}

TEST_F(QualityPollRulesTest, ARecoveredVideoIdIsStoredOnlyOnceAndOnlyWhileChecking) {
  task({.id = "checking", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .quality_status = "checking", .workflow = "western_quality"});
  task({.id = "passed", .asset_id = "a2", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .quality_status = "passed_ready_to_publish", .workflow = "western_quality"});
  task({.id = "pending", .asset_id = "a3", .shop_id = "s1", .profile_id = "p1", .status = "attention",
        .quality_status = "submission_pending", .workflow = "western_quality"});
  struct Case {
    const char* task;
    const char* video_id;
    bool stored;
  };
  // The order matters for the checking task: blanks store nothing, the second call stores the
  // trimmed id, and the third is refused because an id is already there. A passed task without an
  // id accepts one too; a pending or missing task does not.
  for (const Case& c : {Case{"checking", "   ", false}, Case{"checking", " v-1234567 ", true}, Case{"checking", "v-other00", false},
                        Case{"passed", "v-2222222", true}, Case{"pending", "v-3333333", false}, Case{"missing", "v-4444444", false}}) {
    SCOPED_TRACE(std::string(c.task) + " " + c.video_id);
    EXPECT_EQ(write_backs().record_quality_video_id(c.task, c.video_id), c.stored);
  }
  // The ordered subquery fixes the order in which SQLite joins the rows. The empty value after
  // pending shows that the refused call wrote nothing.
  EXPECT_EQ(value("SELECT group_concat(id || '=' || COALESCE(external_video_id, ''), ',') FROM "
                  "(SELECT * FROM publication_tasks ORDER BY id)"),
            "checking=v-1234567,passed=v-2222222,pending=");
  EXPECT_EQ(last_event("checking"), "quality_video_id_recovered|已从提交质检证据恢复 TikTok 视频 ID v-1234567");
}

TEST_F(QualityPollRulesTest, TheStartUpSweepEndsBrowsersThatNoRunOwns) {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
  // terminated even if it is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // p1: nobody runs on it; p2: a task is being prepared there.
  task({.id = "busy", .asset_id = "a1", .shop_id = "s2", .profile_id = "p2", .status = "preparing"});
  std::map<std::string, platform::ChildProcess> browsers;
  for (const char* p : {"p1", "p2"}) {
    const fs::path folder = enterprise_root() / p;
    fs::create_directories(folder);
    platform::SpawnOptions options;
    // The test binary starts itself with the profile switch a real Chrome would carry, so a search
    // through process command lines finds it. The role variable below makes it wait instead of
    // running the tests.
    options.argv = {fs::read_symlink("/proc/self/exe").string(), "--user-data-dir=" + fs::weakly_canonical(folder).string()};
    options.extra_env = {{"KORV_TEST_CHILD_ROLE", "browser_stand_in"}};
    browsers[p] = platform::spawn(options);
    // Chrome on Linux marks a profile in use with a SingletonLock link whose target is host name,
    // dash and process id. The link points at no real file.
    fs::create_symlink(std::string(host) + "-" + std::to_string(browsers[p].pid()), folder / "SingletonLock");
    // Both folders are marked busy alike, so what separates p1 from p2 is the task being prepared
    // on p2.
    busy_profile_folders.insert(p);
  }
  // Until the child has executed the new image, its command line lacks the profile switch, and a
  // sweep that early could overlook it.
  ASSERT_TRUE(test::wait_until([&] {
    const auto line = platform::read_proc_cmdline(browsers["p1"].pid());
    return line && line->find("--user-data-dir=") != std::string::npos;
  }));
  EXPECT_EQ(PublicationClaimFamily(context()).release_orphan_publication_browsers(),
            (nlohmann::ordered_json{{"closed_profiles", {"企业 p1"}}}));
  // An exit code of 128 plus the signal number means the process was ended by SIGTERM and did not
  // leave by itself.
  EXPECT_EQ(browsers["p1"].wait_for(std::chrono::seconds(10)), 128 + SIGTERM);
  EXPECT_TRUE(browsers["p2"].running());
  // The sweep spared this process and it would wait forever, so the test ends it and then collects
  // its exit.
  platform::end_process_tree(browsers["p2"].pid());
  browsers["p2"].wait();
}

}  // namespace
}  // namespace korv
