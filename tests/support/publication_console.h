#pragma once
// The in-process console over a store holding one shop ready to publish: product "pr" with video
// assets for the United States, the available seller-centre profile "p1", its top-level shop "s1"
// with the product's US listing ("T-1") and one US publish account ("m1", key "K", name "账号").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/database.h"
#include "support/app_fixture.h"

namespace korv::test {

class PublicationConsoleTest : public ::testing::Test {
 protected:
  PublicationConsoleTest(const std::vector<std::string>& asset_ids, const std::string& assets_created_at) {
    exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('pr', '商品', '2026-12-01T00:00:00', "
         "'2026-12-01T00:00:00')");
    for (const std::string& id : asset_ids)
      exec("INSERT INTO video_assets (id, product_id, stored_path, country, language, created_at) "
           "VALUES (?, 'pr', 'videos/x.mp4', '美国', '英语', ?)",
           {id, assets_created_at});
    exec("INSERT INTO enterprise_profiles (id, name, local_path, status, created_at, updated_at) "
         "VALUES ('p1', '企业', 'tiktok-shop-profiles/p1', 'available', '2026-12-01T00:00:00', '2026-12-01T00:00:00')");
    exec("INSERT INTO stores (id, name, enterprise_profile_id, created_at, updated_at) "
         "VALUES ('s1', '店铺', 'p1', '2026-12-01T00:00:00', '2026-12-01T00:00:00')");
    exec("INSERT INTO product_listing_mappings (id, product_id, shop_id, country_code, tiktok_product_id, created_at, "
         "updated_at) VALUES ('l1', 'pr', 's1', 'US', 'T-1', '2026-12-01T00:00:00', '2026-12-01T00:00:00')");
    exec("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, created_at, "
         "updated_at) VALUES ('m1', 's1', 'US', 'K', '账号', '2026-12-01T00:00:00', '2026-12-01T00:00:00')");
  }

  void exec(const std::string& sql, const SqlParams& params = {}) {
    app.repo().context().database().connect([&](RetryingConnection& conn) { conn.execute(sql, params); });
  }
  void setting(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, '2026-12-21T00:00:00')", {key, value});
  }

  RoutesApp app;
};

}  // namespace korv::test
