#pragma once
// A real store in a temporary data root for the video-asset and ledger tests, with the rows an
// asset needs (product, task group, job, shop, seller-centre profile, publication task) written
// straight into the file, and small video files made of literal bytes: the store checks only the
// size and the container signature.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/repository.h"
#include "store/library/repository_video_assets.h"
#include "support/store_rows.h"
#include "support/files.h"
#include "support/temp_store.h"

namespace korv::testing {

using test::files_below;
using test::read_file;
using test::write_file;

// An MP4 ("ftyp" at offset 4) or WebM (EBML magic) file of `size` bytes; `salt` changes the
// content without changing the kind.
inline std::string mp4_bytes(std::size_t size = 20000, char salt = 'a') {
  std::string bytes("\x00\x00\x00\x18" "ftypmp42", 12);
  bytes.resize(size, salt);
  return bytes;
}
inline std::string webm_bytes(std::size_t size = 20000, char salt = 'w') {
  std::string bytes("\x1A\x45\xDF\xA3", 4);
  bytes.resize(size, salt);
  return bytes;
}
inline std::string jpeg_bytes(std::size_t size = 600) {
  std::string bytes("\xFF\xD8\xFF\xE0", 4);
  bytes.resize(size, 'j');
  return bytes;
}

class VideoAssetStoreTest : public ::testing::Test {
 protected:
  VideoAssetStoreTest() : repo(store.repository()), assets(repo.video_assets()) {}

  std::filesystem::path app() const { return store.root.app(); }

  void product(const std::string& id, const std::string& name) const {
    store.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES (?, ?, '2026-12-01T00:00:00', "
               "'2026-12-01T00:00:00')",
               {id, name});
  }
  void shop(const std::string& id, const std::string& name) const {
    store.exec("INSERT INTO stores (id, name, created_at, updated_at) VALUES (?, ?, '2026-12-01T00:00:00', "
               "'2026-12-01T00:00:00')",
               {id, name});
  }
  // A task group with one language task and one job; answers the job id.
  std::string job(const std::string& product_id, const std::string& reference = "{}") {
    return insert_generation_job(store, std::to_string(++serial_), product_id, reference);
  }
  struct Asset {
    std::string id;
    std::string product_id;
    std::string job_id{};  // empty: imported
    std::string created_at = "2026-12-21T09:00:00";
    std::string status = "generated";
    std::string country = "美国";
    std::string language = "英语";
    bool with_file = true;
    std::string published_at{};
  };
  // Inserts the asset with a video file under data/app/videos; answers the file.
  std::filesystem::path asset(const Asset& a) const {
    const auto file = app() / "videos" / ("p_" + a.product_id) / (a.id + ".mp4");
    if (a.with_file) write_file(file, mp4_bytes());
    store.exec("INSERT INTO video_assets (id, product_id, generation_job_id, stored_path, country, language, status, "
               "created_at, published_at, source_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {a.id, a.product_id, a.job_id.empty() ? SqlValue() : SqlValue(a.job_id), file.string(), a.country,
                a.language, a.status, a.created_at,
                a.published_at.empty() ? SqlValue() : SqlValue(a.published_at),
                a.job_id.empty() ? "imported" : "generated"});
    return file;
  }
  // A publication task of the asset (the shop and its seller-centre profile are made on demand).
  void task(const std::string& id, const std::string& asset_id, const std::string& status,
            const std::string& quality_status = "not_required", const std::string& shop_id = "shop1",
            const std::string& confirmed_at = "", const std::string& country_code = "US",
            const std::string& country = "美国") const {
    if (store.query("SELECT 1 FROM enterprise_profiles WHERE id = 'ep1'").empty())
      store.exec("INSERT INTO enterprise_profiles (id, name, local_path, created_at, updated_at) "
                 "VALUES ('ep1', 'ep1', 'tiktok-shop-profiles/ep1', '2026-12-01T00:00:00', '2026-12-01T00:00:00')");
    if (store.query("SELECT 1 FROM stores WHERE id = ?", {shop_id}).empty()) shop(shop_id, "店铺 " + shop_id);
    store.exec("INSERT INTO publication_tasks (id, video_asset_id, country_store_id, shop_id, enterprise_profile_id, "
               "country, country_code, status, quality_status, scheduled_date, confirmed_at, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, 'ep1', ?, ?, ?, ?, '2026-12-21', ?, '2026-12-21T09:00:00', '2026-12-21T09:00:00')",
               {id, asset_id, shop_id, shop_id, country, country_code, status, quality_status,
                confirmed_at.empty() ? SqlValue() : SqlValue(confirmed_at)});
  }
  std::string column(const std::string& asset_id, const std::string& name) const {
    return store.query("SELECT " + name + " FROM video_assets WHERE id = ?", {asset_id}).at(0)[0].as_text();
  }

  test::TempStore store;
  SchedulerRepository repo;
  VideoAssetFamily assets;
  int serial_ = 0;
};

}  // namespace korv::testing
