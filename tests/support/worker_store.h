#pragma once
// A real store on a standing clock (2026-12-21 10:00 local) with one product, and rows written
// straight into the file: Doubao profiles, and one task group with one language task per job, so
// each test states exactly the queue it needs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "generation/store/repository_worker_dispatch.h"
#include "generation/store/repository_worker_outcomes.h"
#include "generation/store/repository_worker_runtime.h"
#include "store/base/clock.h"
#include "store/base/errors.h"
#include "support/store_rows.h"
#include "support/temp_store.h"

namespace korv::testing {

inline constexpr const char* TODAY = "2026-12-21";
inline constexpr const char* YESTERDAY = "2026-12-20";
inline constexpr const char* TOMORROW = "2026-12-22";

// A local stamp that many seconds after 10:00 on TODAY, the moment the tests' clock starts at.
inline std::string at(int seconds_from_ten) {
  return format_local_iso(local_time_point(2026, 12, 21, 10, 0, 0) + std::chrono::seconds(seconds_from_ten));
}

class WorkerStoreTest : public ::testing::Test {
 protected:
  explicit WorkerStoreTest(StoreOptions options = {}) : repo(store.repository(std::move(options))) {
    store.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '折叠伞', ?, ?)",
               {"2026-12-21T08:00:00", "2026-12-21T08:00:00"});
  }

  WorkerRuntimeFamily runtime() const { return WorkerRuntimeFamily(repo.shared_context()); }
  WorkerDispatchFamily dispatch() const { return WorkerDispatchFamily(repo.shared_context()); }
  WorkerOutcomeFamily outcomes() const { return WorkerOutcomeFamily(repo.shared_context()); }

  // An enabled, available profile without cooldown and with room for the day.
  void add_profile(const std::string& id, const std::string& name, int priority = 100, int capacity = 50,
                   int cooldown_seconds = 0) const {
    store.exec(
        "INSERT INTO profiles (id, name, local_path, priority, daily_capacity, cooldown_seconds, daily_usage_date, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, '2026-12-21T08:00:00', '2026-12-21T08:00:00')",
        {id, name, "profiles/" + name, priority, capacity, cooldown_seconds, TODAY});
  }

  // A job "j<n>" of its own group for the date; jobs added later queue behind earlier ones.
  std::string add_job(const std::string& status = "queued", const std::string& date = TODAY, int requested = 1) {
    const std::string n = std::to_string(++jobs_added_);
    char created[32];
    std::snprintf(created, sizeof created, "2026-12-21T08:%02d:%02d", (jobs_added_ / 60) % 60, jobs_added_ % 60);
    store.exec(
        "INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, product_snapshot, "
        "created_at, updated_at) VALUES (?, 'p1', ?, ?, 10, '{\"name\":\"折叠伞\"}', ?, ?)",
        {"g" + n, date, requested, std::string(created), std::string(created)});
    store.exec(
        "INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, created_at) "
        "VALUES (?, ?, '美国', '英语', 1, 'global', ?)",
        {"l" + n, "g" + n, std::string(created)});
    store.exec(
        "INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, requested_video_count, "
        "status, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?, ?, ?)",
        {"j" + n, "g" + n, "l" + n, requested, status, std::string(created), std::string(created)});
    return "j" + n;
  }

  // A running job assigned to the profile, as a claim leaves it.
  std::string running_job(const std::string& profile_id, int requested = 1) {
    const std::string id = add_job("running", TODAY, requested);
    store.exec("UPDATE generation_jobs SET assigned_profile_id = ? WHERE id = ?", {profile_id, id});
    return id;
  }

  Row job(const std::string& id) const { return store.query("SELECT * FROM generation_jobs WHERE id = ?", {id}).at(0); }
  Row profile(const std::string& id) const { return store.query("SELECT * FROM profiles WHERE id = ?", {id}).at(0); }
  Row runtime_row() const { return store.query("SELECT * FROM worker_runtime WHERE id = 1").at(0); }
  std::string group_status(const std::string& job_id) const {
    return store
        .query("SELECT g.status FROM task_groups g JOIN generation_jobs j ON j.task_group_id = g.id WHERE j.id = ?",
               {job_id})
        .at(0)
        .text("status");
  }
  // "<type> <profile or -> <message>" per event of the job, in insertion order.
  std::vector<std::string> events(const std::string& job_id) const {
    std::vector<std::string> lines;
    for (const Row& row : store.query("SELECT event_type, profile_id, message FROM execution_events "
                                      "WHERE generation_job_id = ? ORDER BY rowid",
                                      {job_id}))
      lines.push_back(row.text("event_type") + " " + (row.is_null("profile_id") ? "-" : row.text("profile_id")) + " " +
                      row.text("message"));
    return lines;
  }
  std::int64_t count(const std::string& sql, const SqlParams& params = {}) const {
    return store.query(sql, params).at(0)[0].as_int();
  }

  test::TempStore store;
  SchedulerRepository repo;

 private:
  int jobs_added_ = 0;
};

}  // namespace korv::testing
