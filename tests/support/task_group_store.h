#pragma once
// A real store on a standing clock (2026-12-21 10:00 local) with one product that has three
// facts and three images, and the few row edits that stand in for the worker in these tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "store/base/errors.h"
#include "store/repository.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/requests/catalogue_requests.h"
#include "store/requests/task_requests.h"
#include "support/catalogue_store.h"
#include "support/store_rows.h"
#include "support/temp_store.h"

namespace korv::testing {

inline constexpr const char* TODAY = "2026-12-21";
inline constexpr const char* TOMORROW = "2026-12-22";
inline constexpr const char* THREE_FACTS = "1. 防水面料；2、可折叠\n• 一键开合";

inline schemas::LanguageTaskCreate language_task(const std::string& country, const std::string& language, int outputs) {
  schemas::LanguageTaskCreate task;
  task.country = country;
  task.language = language;
  task.output_count = outputs;
  return task;
}

class TaskGroupStoreTest : public ::testing::Test {
 protected:
  TaskGroupStoreTest() : repo(store.repository()) { product_id = make_product("折叠伞", THREE_FACTS, 3); }

  // A product with `images` pictures; the first becomes the main image.
  std::string make_product(const std::string& name, const std::string& features, int images) const {
    schemas::ProductCreate create;
    create.name = name;
    create.features = features;
    const std::string id = repo.catalogue().create_product(create).at("id").get<std::string>();
    for (int i = 0; i < images; ++i)
      repo.catalogue().add_product_image(id, "photo" + std::to_string(i) + ".png", "image/png", picture(4, 3),
                                         i == 0 ? "main" : "secondary");
    return id;
  }

  schemas::TaskGroupCreate request(const std::string& date = TODAY,
                                   std::vector<schemas::LanguageTaskCreate> tasks = {}) const {
    schemas::TaskGroupCreate create;
    create.product_id = product_id;
    create.scheduled_date = date;
    create.language_tasks =
        tasks.empty() ? std::vector<schemas::LanguageTaskCreate>{language_task("美国", "英语", 1)} : std::move(tasks);
    return create;
  }

  std::vector<Row> jobs_of(const std::string& group_id) const {
    return store.query(
        "SELECT j.* FROM generation_jobs j JOIN language_tasks t ON t.id = j.language_task_id "
        "WHERE j.task_group_id = ? ORDER BY t.created_at, t.rowid, j.sequence_number",
        {group_id});
  }
  Row job(const std::string& job_id) const {
    return store.query("SELECT * FROM generation_jobs WHERE id = ?", {job_id}).at(0);
  }
  std::string group_status(const std::string& group_id) const {
    return store.query("SELECT status FROM task_groups WHERE id = ?", {group_id}).at(0).text("status");
  }
  // What the worker does to a job, written straight into the file.
  void set_job_status(const std::string& job_id, const std::string& status) const {
    store.exec("UPDATE generation_jobs SET status = ? WHERE id = ?", {status, job_id});
  }
  std::int64_t count(const std::string& sql, const SqlParams& params = {}) const { return store.count(sql, params); }

  test::TempStore store;
  SchedulerRepository repo;
  std::string product_id;
};

}  // namespace korv::testing
