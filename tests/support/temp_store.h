#pragma once
// A store over a real SQLite file in a temporary data root, on a clock the test moves, and the
// straight reads and writes of rows that tests use to set up and check a file.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/base/clock.h"
#include "store/db/database.h"
#include "store/repository.h"
#include "support/temp_dir.h"

namespace korv::test {

// Rows of a store file, past the store's operations.
class StoreRows {
 public:
  explicit StoreRows(const LocalDatabase& database) : database_(database) {}

  void exec(std::string_view sql, const SqlParams& params = {}) const {
    database_.connect([&](RetryingConnection& conn) { conn.execute(sql, params); });
  }
  std::vector<Row> query(std::string_view sql, const SqlParams& params = {}) const {
    return database_.connect([&](RetryingConnection& conn) { return conn.execute(sql, params).fetchall(); });
  }
  // The first column of the first row as text: "<none>" without a row, "<null>" for NULL.
  std::string value(std::string_view sql, const SqlParams& params = {}) const {
    const auto rows = query(sql, params);
    return rows.empty() ? std::string("<none>") : rows.at(0)[0].as_optional_text().value_or("<null>");
  }
  // The first column of the first row as a number, as a COUNT(*) answers it.
  std::int64_t count(std::string_view sql, const SqlParams& params = {}) const {
    return query(sql, params).at(0)[0].as_int();
  }

 private:
  const LocalDatabase& database_;
};

class TempStore : public StoreRows {
 public:
  explicit TempStore(TimePoint start = local_time_point(2026, 12, 21, 10, 0, 0))
      : StoreRows(database), clock(std::make_shared<ManualClock>(start)), database(root.app() / "korvel.db") {
    database.initialize();
  }

  // The data root's products and profiles folders, as every process passes them.
  SchedulerRepository repository(StoreOptions options = {}) const {
    if (!options.clock) options.clock = clock;
    if (!options.profiles_root) options.profiles_root = root.path() / "profiles";
    return SchedulerRepository(database, root.app() / "products", std::move(options));
  }

  TempDataRoot root;
  std::shared_ptr<ManualClock> clock;
  LocalDatabase database;
};

}  // namespace korv::test
