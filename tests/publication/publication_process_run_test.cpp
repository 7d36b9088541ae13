// The real `korvel --tiktok-publish` over a temporary data root: its command line, exit codes,
// the lease and the write-backs of the endings that need no seller-centre page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/reference/markets.h"
#include "support/child_run.h"
#include "support/publication_process.h"
#include "support/publication_store.h"

namespace korv {
namespace {

namespace fs = std::filesystem;

// Runs the real program as a separate process and judges it by its exit code, output, database
// rows and evidence folders. The constructor seeds what a task refers to, plus a lease of another
// owner on p2. A test then adds its task and that task's lease, runs the command to its end and
// reads the rows back. The seeding must come before the run, since the program finds its task only
// through the database. The foreign lease shows whether a run gives back its own lease and no
// more.
class PublicationProcessRunTest : public ::testing::Test, public testing::PublicationRows {
 protected:
  PublicationProcessRunTest() {
    product("pr");
    profile("p1");
    profile("p2");
    shop({.id = "s1", .profile_id = "p1"});
    asset("a1", "pr");
    store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, "
               "heartbeat_at, expires_at) VALUES ('enterprise', 'p2', 'publication:other', 'x', "
               "'2026-12-21T10:00:00', '2026-12-21T10:00:00', '2099-01-01T00:00:00')");
  }

  // Uses p1, the profile of the tasks here, so it doesn't meet the constructor's row for p2. The
  // far-off expiry keeps the lease valid whatever the date on which the tests run.
  void lease(const std::string& task_id) const {
    store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, "
               "heartbeat_at, expires_at) VALUES ('enterprise', 'p1', ?, 'x', '2026-12-21T10:00:00', "
               "'2026-12-21T10:00:00', '2099-01-01T00:00:00')",
               {"publication:" + task_id});
  }
  fs::path evidence_root() const { return store.root.app() / "evidence" / "publication"; }
  fs::path flow_file() const { return store.root.path() / "flow.yaml"; }

  std::vector<std::string> command(const std::string& task_id, const std::vector<std::string>& extra = {}) const {
    return test::publication_process_command(store, flow_file(), task_id, extra);
  }
  // The working directory is the temporary data root, so relative arguments such as "u" or "p" in
  // the usage cases can't point into the source tree. A run gets at most sixty seconds.
  test::ChildResult run(const std::vector<std::string>& argv) const {
    return test::run_program(argv, {}, std::chrono::seconds(60), store.root.path());
  }
  // The columns go into the SQL as text while the id is bound, so a caller may pass an expression
  // such as status || '|' || progress_message and compare both values at once.
  std::string row(const std::string& id, const std::string& columns) const {
    return value("SELECT " + columns + " FROM publication_tasks WHERE id = ?", {id});
  }
  std::string events(const std::string& id) const { return test::task_event_types(store, id); }
};

TEST_F(PublicationProcessRunTest, UsageErrorsEndWithStatusTwoBeforeAnythingOpens) {
  // The parent folder is missing too. A program that opened or created the database before
  // checking its arguments would have to make that folder, and its absence is what the loop
  // checks.
  const fs::path absent = store.root.path() / "absent" / "korvel.db";
  // Three ways to get it wrong: required options left out, a complete set followed by an unknown
  // option, and an option without its value.
  const std::vector<std::vector<std::string>> cases = {
      {"--database", absent.string()},
      {"--database", absent.string(), "--uploads-root", "u", "--profiles-root", "p", "--config", "c",
       "--evidence-root", "e", "--task-id", "t", "--unknown"},
      {"--database"},
  };
  for (const auto& arguments : cases) {
    std::vector<std::string> argv{test::korvel_executable().string(), "--tiktok-publish"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = run(argv);
    EXPECT_EQ(result.exit_code, 2) << result.output;
    EXPECT_NE(result.output.find("准备 TikTok Shop 手工发布页面"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(absent.parent_path()));
  }
  // Asking for help prints the option texts and ends with 0, where a usage error ends with 2.
  const auto help = run({test::korvel_executable().string(), "--tiktok-publish", "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.output;
  EXPECT_NE(help.output.find("只读取 TikTok 质检列表并推进质检状态，不执行发布填表流程"), std::string::npos);
  EXPECT_NE(help.output.find("由用户立即发布触发；第二阶段必须等待人工确认，绝不自动最终发布"), std::string::npos);
}

TEST_F(PublicationProcessRunTest, UnknownTaskEndsWithStatusOne) {
  // Both modes must reject the id: the form-filling run and the quality check each look up the
  // task.
  for (const bool quality_poll : {false, true}) {
    const auto result = run(command("missing", quality_poll ? std::vector<std::string>{"--quality-poll"}
                                                            : std::vector<std::string>{}));
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find("NotFoundError"), std::string::npos) << result.output;
  }
}

TEST_F(PublicationProcessRunTest, MissingFlowProfileFailsBeforeChromeAndReleasesTheLease) {
  // The file has a profile, but under asia_direct. The task's automation key comes out as default,
  // so the lookup fails on a readable file and not on a missing one.
  test::write_file(flow_file(), "profiles:\n  asia_direct:\n    steps: []\n");
  task({.id = "t1", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "preparing"});
  lease("t1");
  const auto result = run(command("t1"));
  // A task that fails still ends the process with 0, because the outcome stands in its row. An
  // unknown task has no row to carry it and ends with 1.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(row("t1", "status || '|' || progress_message"), "failed|未配置发布流程 automation_key=default");
  // rfind with position 0 is a prefix test: the first event must be filling, while later ones are
  // left open.
  EXPECT_EQ(events("t1").rfind("filling", 0), 0u) << events("t1");
  // The argument goes on after the table name, which lets the helper count under a condition.
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:t1'"), 0);
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:other'"), 1);
  // The run ended before its evidence folder, and so before any browser.
  EXPECT_FALSE(fs::exists(evidence_root() / "t1"));
}

TEST_F(PublicationProcessRunTest, QualityPollWithoutVideoIdGoesToAttentionWithoutABrowser) {
  // No external video id and no evidence path are set, so the run has nothing to match against the
  // quality list and hands the task to a person.
  task({.id = "q1", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .quality_status = "checking", .workflow = "western_quality"});
  lease("q1");
  const auto result = run(command("q1", {"--quality-poll"}));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(row("q1", "status || '|' || progress_message"),
            "attention|任务缺少 TikTok 视频 ID，无法精确关联质检结果；请人工在 TikTok 后台核对后确认发布。");
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:q1'"), 0);
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:other'"), 1);
  // A check keeps its evidence under the task id plus "-quality-poll", apart from the form-filling
  // run's folder.
  EXPECT_FALSE(fs::exists(evidence_root() / "q1-quality-poll"));
}

TEST_F(PublicationProcessRunTest, VideoIdIsRecoveredFromTheSubmissionCapture) {
  const fs::path evidence = evidence_root() / "q2";
  // The first match is a decoy: "abc1234" is short and has letters. Recovery has to pass over it
  // and take the nineteen-digit number after it.
  test::write_file(evidence / "quality-submitted.html",
                   "<p>VideoID=abc1234 short</p><p>VideoID=7300000000000000001</p>");
  task({.id = "q2", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .quality_status = "checking", .workflow = "western_quality"});
  // The row names the folder, not the file; the run finds the capture inside it by itself.
  store.exec("UPDATE publication_tasks SET evidence_path = ? WHERE id = 'q2'", {evidence.string()});
  lease("q2");
  const auto result = run(command("q2", {"--quality-poll"}));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The id is written to the row, so it outlives this run. How the check goes on after the
  // recovery isn't compared here, apart from the exit code and the lease.
  EXPECT_EQ(row("q2", "external_video_id"), "7300000000000000001");
  EXPECT_EQ(value("SELECT message FROM publication_task_events WHERE publication_task_id = 'q2' "
                  "AND event_type = 'quality_video_id_recovered'"),
            "已从提交质检证据恢复 TikTok 视频 ID 7300000000000000001");
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:q2'"), 0);
}

}  // namespace
}  // namespace korv
