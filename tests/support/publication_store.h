#pragma once
// A real store in a temporary data root for the publication-side families, with the rows they
// hang on (products, video assets, seller-centre profiles, shops, tasks) written straight into
// the file. The clock stands at 2026-12-21 10:00 local time unless a test moves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "store/db/database.h"
#include "store/repository.h"
#include "support/files.h"
#include "support/store_rows.h"
#include "support/temp_dir.h"
#include "support/temp_store.h"

namespace korv::testing {

using test::files_below;
using test::read_file;
using test::write_file;

// The host's zone for the scope (TZ, applied at once), so a test shows that plans stay on the
// desktop clock while the store's stamps follow the host.
class ScopedHostZone {
 public:
  explicit ScopedHostZone(const std::string& zone) : tz_("TZ", zone) { tzset(); }

 private:
  // Destroyed after tz_ has put the previous value back, so that one applies again.
  struct Reapply {
    ~Reapply() { tzset(); }
  };
  Reapply reapply_;
  test::ScopedEnv tz_;
};

// Rows of the publication tables and their neighbours, over a real store file.
class PublicationRows {
 public:
  explicit PublicationRows(TimePoint start = local_time_point(2026, 12, 21, 10, 0, 0))
      : store(start), repo(store.repository(with_drawn_random())) {}

  // What the store's random source answers (held within its bounds).
  std::int64_t random_draw = 0;
  // Profile folders (by folder name) that the store's browser probe reports as held by a Chrome.
  std::set<std::string> busy_profile_folders;

  const std::shared_ptr<const StoreContext>& context() const { return repo.shared_context(); }
  std::filesystem::path enterprise_root() const { return store.root.path() / "tiktok-shop-profiles"; }

  void product(const std::string& id, const std::string& name = "") const {
    store.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES (?, ?, '2026-12-01T00:00:00', "
               "'2026-12-01T00:00:00')",
               {id, name.empty() ? "商品 " + id : name});
  }
  // A seller-centre profile row without a folder.
  void profile(const std::string& id, const std::string& status = "available", const std::string& name = "") const {
    store.exec("INSERT INTO enterprise_profiles (id, name, local_path, status, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, '2026-12-01T00:00:00', '2026-12-01T00:00:00')",
               {id, name.empty() ? "企业 " + id : name, "tiktok-shop-profiles/" + id, status});
  }
  struct Shop {
    std::string id;
    std::string profile_id;
    std::string market_type = "western";
    std::string automation_key = "default";
    std::string created_at = "2026-12-01T00:00:00";
    std::string parent_id{};
    int enabled = 1;
    std::string publish_url = "https://{seller_host}/content-hub?shop_region={country_code}";
  };
  void shop(const Shop& s) const {
    store.exec("INSERT INTO stores (id, name, enterprise_profile_id, parent_store_id, market_type, automation_key, "
               "publish_url, enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {s.id, "店铺 " + s.id, s.profile_id, s.parent_id.empty() ? SqlValue() : SqlValue(s.parent_id),
                s.market_type, s.automation_key, s.publish_url, s.enabled, s.created_at, s.created_at});
  }
  void asset(const std::string& id, const std::string& product_id, const std::string& status = "generated",
             const std::string& country = "美国") const {
    store.exec("INSERT INTO video_assets (id, product_id, stored_path, country, language, status, created_at) "
               "VALUES (?, ?, ?, ?, '英语', ?, '2026-12-21T09:00:00')",
               {id, product_id, "videos/" + id + ".mp4", country, status});
  }
  struct Task {
    std::string id;
    std::string asset_id;
    std::string shop_id;
    std::string profile_id;
    std::string status = "draft";
    std::string country_code = "US";
    std::string product_reference{};
    std::string account_key{};
    std::string account_name{};
    std::string quality_status = "not_required";
    std::string final_submission_at{};
    std::string workflow = "western_direct";
    std::string publish_mode = "manual";
    std::string batch_id{};
    std::string scheduled_date = "2026-12-21";
  };
  void task(const Task& t) const {
    store.exec("INSERT INTO publication_tasks (id, video_asset_id, country_store_id, shop_id, enterprise_profile_id, "
               "country, country_code, status, scheduled_date, product_reference, tiktok_publish_account_key, "
               "tiktok_publish_account_name, quality_status, final_submission_at, publication_workflow, publish_mode, "
               "publication_batch_id, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, ?, '美国', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '2026-12-21T09:00:00', "
               "'2026-12-21T09:00:00')",
               {t.id, t.asset_id, t.shop_id, t.shop_id, t.profile_id, t.country_code, t.status, t.scheduled_date,
                t.product_reference, t.account_key, t.account_name, t.quality_status,
                t.final_submission_at.empty() ? SqlValue() : SqlValue(t.final_submission_at), t.workflow,
                t.publish_mode, t.batch_id.empty() ? SqlValue() : SqlValue(t.batch_id)});
  }

  // `sql` is what follows "SELECT COUNT(*) FROM".
  std::int64_t count(const std::string& sql, const SqlParams& params = {}) const {
    return store.count("SELECT COUNT(*) FROM " + sql, params);
  }
  std::string value(const std::string& sql, const SqlParams& params = {}) const { return store.value(sql, params); }

  test::TempStore store;
  SchedulerRepository repo;

 private:
  StoreOptions with_drawn_random() {
    StoreOptions options;
    options.random_integer = [this](std::int64_t low, std::int64_t high) { return std::clamp(random_draw, low, high); };
    options.browser_in_use_probe = [this](const std::filesystem::path& folder) {
      return busy_profile_folders.count(folder.filename().string()) > 0;
    };
    return options;
  }
};

class PublicationStoreTest : public ::testing::Test, public PublicationRows {};

}  // namespace korv::testing
