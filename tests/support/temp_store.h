#pragma once
// A store over a real SQLite file in a temporary data root, on a clock the test moves.
#include <memory>
#include <vector>

#include "store/base/clock.h"
#include "store/db/database.h"
#include "store/repository.h"
#include "support/temp_dir.h"

namespace korv::test {

class TempStore {
 public:
  explicit TempStore(TimePoint start = local_time_point(2026, 12, 21, 10, 0, 0))
      : clock(std::make_shared<ManualClock>(start)), database(root.app() / "korvel.db") {
    database.initialize();
  }

  // The data root's products and profiles folders, as every process passes them.
  SchedulerRepository repository(StoreOptions options = {}) const {
    if (!options.clock) options.clock = clock;
    if (!options.profiles_root) options.profiles_root = root.path() / "profiles";
    return SchedulerRepository(database, root.app() / "products", std::move(options));
  }

  void exec(std::string_view sql, const SqlParams& params = {}) const {
    database.connect([&](RetryingConnection& conn) { conn.execute(sql, params); });
  }
  std::vector<Row> query(std::string_view sql, const SqlParams& params = {}) const {
    return database.connect([&](RetryingConnection& conn) { return conn.execute(sql, params).fetchall(); });
  }

  TempDataRoot root;
  std::shared_ptr<ManualClock> clock;
  LocalDatabase database;
};

}  // namespace korv::test
