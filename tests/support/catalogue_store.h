#pragma once
// A real store in a temporary data root for the catalogue, creative-card and prompt tests, with a
// clock that stands still until a test moves it, plus pictures made with libvips and the rows that
// task groups and generation jobs need (written straight into the file).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "store/base/clock.h"
#include "store/db/database.h"
#include "store/repository.h"
#include "support/pictures.h"
#include "support/temp_store.h"

namespace korv::testing {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : store(local_time_point(2026, 9, 20, 10, 0, 0)),
        root(store.root),
        clock(store.clock),
        db(store.database),
        repo(store.repository()) {}

  std::filesystem::path uploads() const { return root.app() / "products"; }

  std::vector<Row> query(const std::string& sql, const SqlParams& params = {}) const { return store.query(sql, params); }
  std::string value(const std::string& sql, const SqlParams& params = {}) const { return store.value(sql, params); }
  void execute(const std::string& sql, const SqlParams& params = {}) const { store.exec(sql, params); }

  void insert_shop(const std::string& id, const std::string& name) const {
    execute("INSERT INTO stores (id, name, created_at, updated_at) VALUES (?, ?, '2026-01-01T00:00:00', "
            "'2026-01-01T00:00:00')",
            {id, name});
  }

  // A task group of the product with the given snapshot text, one language task and no jobs.
  void insert_task_group(const std::string& group_id, const std::string& product_id, const std::string& snapshot,
                         const std::string& created_at = "2026-09-20T09:00:00") const {
    execute(
        "INSERT INTO task_groups (id, product_id, scheduled_date, total_count, videos_per_request, global_prompt, "
        "duration_seconds, aspect_ratio, style, product_snapshot, created_at, updated_at) "
        "VALUES (?, ?, '2026-09-20', 1, 1, '', 10, '9:16', '', ?, ?, ?)",
        {group_id, product_id, snapshot, created_at, created_at});
  }

  test::TempStore store;
  test::TempDataRoot& root;
  std::shared_ptr<ManualClock>& clock;
  LocalDatabase& db;
  SchedulerRepository repo;
};

}  // namespace korv::testing
