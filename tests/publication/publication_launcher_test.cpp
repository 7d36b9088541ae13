// The launchers with the real spawn of a stand-in publication process (a child role of this test
// program): the exact command line, the data root as working directory, the run's log appended
// across starts, the registry entry, the lease given back when a start fails, and a run whose
// grandchild leads a group of its own ended as a whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/proc.h"
#include "publication/publication_launcher.h"
#include "support/child_run.h"
#include "support/publication_child.h"
#include "support/publication_store.h"

// Starts real child processes through PublicationLauncher and judges them by what they leave
// behind. The options set an environment variable that turns the spawned program into the role on
// this line, and the child writes JSON records to a file in a scratch folder. A test launches a
// task, waits until the registry reports the child ended or a record appears, and then compares
// records, logs and lease rows. The wait has to come before the reading, because a launch returns
// while the child may still be running.
KORV_CHILD_ROLE(publication_child) { return korv::test::publication_child(); }

namespace korv::publication {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

class PublicationLauncherTest : public ::testing::Test, public testing::PublicationRows {
 protected:
  // The role, record file and mode travel in the environment, so the recorded argv holds just what
  // the launcher itself put there. "exit:0" gives a child that ends with code 0, "hold" one that
  // stays with a grandchild until it is ended.
  PublicationLaunchOptions options(const std::string& mode) const {
    return {.data_root = store.root.path(),
            .resource_root = "/opt/korvel-resources",
            .executable = {},
            .extra_env = {{"KORV_TEST_CHILD_ROLE", "publication_child"},
                          {"KORV_TEST_PUBLICATION_RECORD", record_file.string()},
                          {"KORV_TEST_PUBLICATION_CHILD", mode}}};
  }
  static ordered_json task(const std::string& id) { return {{"id", id}, {"enterprise_profile_id", "p1"}}; }
  // The owner is "publication:" plus the task id. The default profile p1 is the one task() names,
  // so a launcher's failure path can find this row. It must be inserted before the launch.
  void lease(const std::string& owner, const std::string& profile = "p1") const {
    store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, "
               "heartbeat_at, expires_at) VALUES ('enterprise', ?, ?, 'x', '2026-12-21 10:00:00', "
               "'2026-12-21 10:00:00', '2026-12-21 10:02:00')",
               {profile, owner});
  }
  std::vector<json> records() const { return test::publication_records(record_file); }
  // Waits for every registered child to end; their exit codes by task id.
  static std::map<std::string, int> ended(platform::ChildRegistry& registry, std::size_t expected) {
    // The map lives outside the polled lambda, so codes from an earlier pass still count when two
    // children end in different passes. If the wait runs out, a short map comes back and the
    // caller's comparison fails.
    std::map<std::string, int> codes;
    test::wait_until([&] {
      for (const auto& [key, code] : registry.remove_ended()) codes[key] = code;
      return codes.size() >= expected;
    });
    return codes;
  }

  test::TempDir scratch{"korv-launcher"};
  // Built from scratch, so it must stay declared after it.
  fs::path record_file = scratch / "records.jsonl";
  // The launcher fills these two registries and the tests read them. One task id can stand in
  // both, which keeps the form-filling run and the quality check of "t1" apart.
  platform::ChildRegistry publication_processes;
  platform::ChildRegistry quality_poll_processes;
};

TEST_F(PublicationLauncherTest, StartsTheRunWithItsCommandLineFolderAndLog) {
  const PublicationLauncher launcher(context(), options("exit:0"), publication_processes, quality_poll_processes);
  const fs::path root = store.root.path();
  // Each start is waited for before the next, so the order of the records is the order of the
  // launches: publication, check, publication.
  launcher.launch_publication_task(task("t1"));
  // Nothing has swept the registry yet, so the entry is expected even if the child has already
  // exited.
  EXPECT_TRUE(publication_processes.contains("t1"));
  EXPECT_EQ(ended(publication_processes, 1), (std::map<std::string, int>{{"t1", 0}}));
  launcher.launch_quality_poll_task(task("t1"), true);
  EXPECT_EQ(ended(quality_poll_processes, 1), (std::map<std::string, int>{{"t1", 0}}));
  launcher.launch_publication_task(task("t1"));
  EXPECT_EQ(ended(publication_processes, 1), (std::map<std::string, int>{{"t1", 0}}));

  const std::vector<std::string> common = {"--tiktok-publish",
                                           "--database",
                                           (root / "data/app/korvel.db").string(),
                                           "--uploads-root",
                                           (root / "data/app/products").string(),
                                           "--profiles-root",
                                           (root / "profiles").string(),
                                           "--config",
                                           "/opt/korvel-resources/config/tiktok_publish.yaml",
                                           "--evidence-root",
                                           (root / "data/app/evidence/publication").string(),
                                           "--task-id",
                                           "t1"};
  auto quality = common;
  // The check repeats the common arguments and adds its flags at the end; the second one stems
  // from the true passed at its launch.
  quality.insert(quality.end(), {"--quality-poll", "--manual-quality-check"});
  const auto seen = records();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["argv"].get<std::vector<std::string>>(), common);
  EXPECT_EQ(seen[1]["argv"].get<std::vector<std::string>>(), quality);
  EXPECT_EQ(seen[2]["argv"].get<std::vector<std::string>>(), common);
  for (const auto& record : seen) EXPECT_EQ(record["cwd"], root.string());

  // Both form-filling starts wrote into one log, the check into its own.
  const std::string log = test::read_file(root / "data/app/logs/publication-t1.log");
  const std::string line = "child cwd: " + root.string() + "\n";
  // The first and last match differ only when the line occurs at least twice, so the second start
  // must have appended. A truncated log gives one position for both, and a log without the line
  // gives npos for both; either fails.
  EXPECT_NE(log.find(line), log.rfind(line)) << log;
  EXPECT_NE(test::read_file(root / "data/app/logs/quality-poll-t1.log").find("--manual-quality-check"), std::string::npos);
}

TEST_F(PublicationLauncherTest, AFailedStartGivesTheLeaseBackAndRaises) {
  lease("publication:t1");
  // A lease of another owner, there to show that the failure path deletes by owner and doesn't
  // empty the table.
  lease("publication:other", "p2");
  auto broken = options("exit:0");
  broken.executable = scratch / "no-such-program";
  const PublicationLauncher launcher(context(), broken, publication_processes, quality_poll_processes);
  EXPECT_THROW(launcher.launch_publication_task(task("t1")), std::system_error);
  EXPECT_FALSE(publication_processes.contains("t1"));
  // group_concat joins the owners of the remaining rows, so one comparison proves that t1's lease
  // is gone and the other is still there.
  EXPECT_EQ(value("SELECT group_concat(owner_id) FROM profile_session_locks"), "publication:other");

  // The log folder cannot be made: a file stands where it belongs.
  store.exec("DELETE FROM profile_session_locks");
  lease("publication:t2");
  // An existing folder would keep the plain file from being written under the same name, so it
  // goes first.
  fs::remove_all(store.root.path() / "data/app/logs");
  test::write_file(store.root.path() / "data/app/logs", "not a folder");
  const PublicationLauncher blocked(context(), options("exit:0"), publication_processes, quality_poll_processes);
  EXPECT_THROW(blocked.launch_quality_poll_task(task("t2")), fs::filesystem_error);
  // The quality check gives back a lease owned by "publication:t2", so both kinds of run share one
  // owner form.
  EXPECT_EQ(count("profile_session_locks"), 0);
  EXPECT_TRUE(records().empty());
}

TEST_F(PublicationLauncherTest, EndingARunEndsItsGrandchildInAGroupOfItsOwn) {
  const PublicationLauncher launcher(context(), options("hold"), publication_processes, quality_poll_processes);
  launcher.launch_publication_task(task("t1"));
  pid_t grandchild = 0;
  // The grandchild's pid arrives through the record file some time after the launch. The assertion
  // stops the test before a pid of 0 could be used below.
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& record : records())
      if (record.contains("grandchild")) grandchild = record["grandchild"].get<pid_t>();
    return grandchild > 0;
  }));
  // If the grandchild were in the group its parent leads, one signal to that group would end both
  // and the test would prove nothing.
  ASSERT_NE(platform::read_proc_stat(grandchild)->pgrp, platform::read_proc_stat(grandchild)->ppid);
  auto child = publication_processes.take("t1");
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  terminate_publication_process(*child);
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(platform::is_alive(pid));
  // The child is gone once the call returns, but the grandchild isn't this process's own child.
  // Another process reaps it, so its end may lag and is polled for.
  EXPECT_TRUE(test::wait_until([&] { return !platform::is_alive(grandchild); }));
  // Ending an ended run does nothing.
  terminate_publication_process(*child);
}

// A new start for the same task replaces the entry; the old child is still reaped.
TEST_F(PublicationLauncherTest, AReplacedEntryLeavesNoZombie) {
  const PublicationLauncher launcher(context(), options("exit:0"), publication_processes, quality_poll_processes);
  launcher.launch_publication_task(task("t1"));
  // The pid is copied out before the second launch, which replaces the entry under the same key.
  const pid_t first = publication_processes.with([](auto& children) { return children.at("t1").pid(); });
  launcher.launch_publication_task(task("t1"));
  // A zombie still has a stat entry, so an empty result means the first child was reaped and not
  // merely that it exited.
  EXPECT_TRUE(test::wait_until([&] {
    const auto stat = platform::read_proc_stat(first);
    return !stat;
  }));
  EXPECT_EQ(ended(publication_processes, 1).size(), 1u);
}

}  // namespace
}  // namespace korv::publication
