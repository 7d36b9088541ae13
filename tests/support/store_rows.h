#pragma once
// Small helpers of the store tests that write rows straight into the file and read errors back.
#include <string>

#include "store/base/errors.h"
#include "support/temp_store.h"

namespace korv::testing {

// "404 <message>" for a not-found error, "422 <message>" for a validation error (the statuses the
// routes answer), or "no error".
template <class F>
std::string status_error_of(F&& call) {
  try {
    call();
  } catch (const NotFoundError& e) {
    return std::string("404 ") + e.what();
  } catch (const ValidationError& e) {
    return std::string("422 ") + e.what();
  }
  return "no error";
}

// A task group of the product with one language task and one queued job "j<n>"; answers the job
// id. The product row must exist.
inline std::string insert_generation_job(const test::TempStore& store, const std::string& n,
                                         const std::string& product_id, const std::string& reference = "{}") {
  store.exec("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, "
             "product_snapshot, publication_reference, created_at, updated_at) "
             "VALUES (?, ?, '2026-12-21', 1, 10, '{}', ?, '2026-12-21T08:00:00', '2026-12-21T08:00:00')",
             {"g" + n, product_id, reference});
  store.exec("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, "
             "created_at) VALUES (?, ?, '美国', '英语', 1, 'global', '2026-12-21T08:00:00')",
             {"l" + n, "g" + n});
  store.exec("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, created_at, "
             "updated_at) VALUES (?, ?, ?, 1, 'queued', '2026-12-21T08:00:00', '2026-12-21T08:00:00')",
             {"j" + n, "g" + n, "l" + n});
  return "j" + n;
}

}  // namespace korv::testing
