#pragma once
// A real store in a temporary data root for the catalogue, creative-card and prompt tests, with a
// clock that stands still until a test moves it, plus pictures made with libvips and the rows that
// task groups and generation jobs need (written straight into the file).
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "store/base/clock.h"
#include "store/db/database.h"
#include "store/repository.h"
#include "support/temp_dir.h"

namespace korv::testing {

// PNG (or any suffix libvips writes: ".jpg", ".webp") bytes of a plain picture.
inline std::string picture(int width, int height, const char* suffix = ".png") {
  static const bool started = VIPS_INIT("korv-store-tests") == 0;
  EXPECT_TRUE(started);
  VipsImage* black = nullptr;
  if (vips_black(&black, width, height, "bands", 3, nullptr) != 0) {
    ADD_FAILURE() << vips_error_buffer();
    return {};
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  const int failed = vips_image_write_to_buffer(black, suffix, &buffer, &length, nullptr);
  g_object_unref(black);
  if (failed) {
    ADD_FAILURE() << vips_error_buffer();
    return {};
  }
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

inline PictureSize picture_size(const std::filesystem::path& file) {
  VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
  if (!image) {
    ADD_FAILURE() << vips_error_buffer();
    return {};
  }
  PictureSize size{vips_image_get_width(image), vips_image_get_height(image)};
  g_object_unref(image);
  return size;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : clock(std::make_shared<ManualClock>(local_time_point(2026, 9, 20, 10, 0, 0))),
        db(root.app() / "korvel.db"),
        repo(make_repository()) {}

  SchedulerRepository make_repository() {
    db.initialize();
    StoreOptions options;
    options.profiles_root = root.path() / "profiles";
    options.clock = clock;
    return SchedulerRepository(db, uploads(), std::move(options));
  }

  std::filesystem::path uploads() const { return root.app() / "products"; }

  std::vector<Row> query(const std::string& sql, const SqlParams& params = {}) const {
    return db.connect([&](RetryingConnection& conn) { return conn.execute(sql, params).fetchall(); });
  }
  std::string value(const std::string& sql, const SqlParams& params = {}) const {
    return query(sql, params).at(0)[0].as_text();
  }
  void execute(const std::string& sql, const SqlParams& params = {}) const {
    db.connect([&](RetryingConnection& conn) { conn.execute(sql, params); });
  }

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

  test::TempDataRoot root;
  std::shared_ptr<ManualClock> clock;
  LocalDatabase db;
  SchedulerRepository repo;
};

}  // namespace korv::testing
