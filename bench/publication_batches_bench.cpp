// Planning a publication batch: the preview for 100 products with 500 generated videos over
// three markets and four publish accounts, as a ratio to reading the same 500 assets in one unit
// of work in this run (the preview's own reading is one unit; the rest is the planner).
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "publication/store/repository_publication_batches.h"
#include "store/requests/publication_requests.h"
#include "support/temp_store.h"

namespace {

// Seeds one store with products, listings, accounts and videos, then times two ways of going
// through it. Both benchmarks reach the store through one lazily built instance, so the seeding
// runs ahead of their timed loops, and both take their product ids from the same request. The
// first reads the rows with hand-written SQL, the second hands the request to the planner. As the
// data is the same for both, their times can be divided by each other.
constexpr int PRODUCTS = 100;
constexpr int VIDEOS = 500;
// Assets are stored with these names, listings and accounts with the codes below. The two arrays
// follow the same order, so a market added to one needs its partner at the same index in the
// other.
constexpr std::array<const char*, 3> COUNTRIES = {"美国", "英国", "德国"};
constexpr std::array<const char*, 3> CODES = {"US", "GB", "DE"};

class BatchStore {
 public:
  BatchStore() : repo(store.repository()) {
    store.database.connect([](korv::RetryingConnection& conn) {
      conn.execute("INSERT INTO enterprise_profiles (id, name, local_path, status, created_at, updated_at) "
                   "VALUES ('p1', 'E', 'tiktok-shop-profiles/p1', 'available', 't', 't')");
      conn.execute("INSERT INTO stores (id, name, enterprise_profile_id, created_at, updated_at) "
                   "VALUES ('s1', 'S', 'p1', 't', 't')");
      // Two accounts in the first market, one in each other.
      const std::array<const char*, 4> account_codes = {"US", "US", "GB", "DE"};
      for (std::size_t i = 0; i < account_codes.size(); ++i)
        conn.execute("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, "
                     "account_name, created_at, updated_at) VALUES (?, 's1', ?, ?, ?, 't', 't')",
                     {"m" + std::to_string(i), account_codes[i], "K" + std::to_string(i), "A" + std::to_string(i)});
      for (int p = 0; p < PRODUCTS; ++p) {
        const std::string product = "pr" + std::to_string(p);
        conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES (?, ?, 't', 't')",
                     {product, "Product " + std::to_string(p)});
        for (const char* code : CODES)
          conn.execute("INSERT INTO product_listing_mappings (id, product_id, shop_id, country_code, "
                       "tiktok_product_id, created_at, updated_at) VALUES (?, ?, 's1', ?, 'T', 't', 't')",
                       {product + code, product, code});
      }
      // The remainders spread the videos evenly: each product gets five, and since 100 % 3 is 1
      // their markets rotate. For pr0 these are videos 0, 100, 200, 300 and 400, in markets 0, 1,
      // 2, 0 and 1. The hour runs from 10 to 19, so it has two digits without padding.
      for (int v = 0; v < VIDEOS; ++v)
        conn.execute("INSERT INTO video_assets (id, product_id, stored_path, country, language, created_at) "
                     "VALUES (?, ?, ?, ?, '英语', ?)",
                     {"a" + std::to_string(v), "pr" + std::to_string(v % PRODUCTS), "videos/a.mp4",
                      COUNTRIES[static_cast<std::size_t>(v) % COUNTRIES.size()],
                      "2026-12-20T" + std::to_string(10 + v % 10) + ":00:00"});
    });
    request.shop_id = "s1";
    for (int p = 0; p < PRODUCTS; ++p) request.product_ids.push_back("pr" + std::to_string(p));
    request.asset_scope = "all";
    request.start_date = "2026-12-21";
  }
  // Declared before `repo`, which the constructor's initializer obtains from it; members are built
  // in declaration order.
  korv::test::TempStore store;
  korv::SchedulerRepository repo;
  korv::schemas::PublicationBatchCreate request;
};

BatchStore& batch_store() {
  static BatchStore store;
  return store;
}

// Baseline: the 500 assets of the chosen products, read in one unit of work.
void BM_ReadBatchAssetsInOneUnit(benchmark::State& state) {
  BatchStore& s = batch_store();
  std::string sql = "SELECT va.id, va.product_id, p.name, va.country FROM video_assets va "
                    "JOIN products p ON p.id = va.product_id WHERE va.status = 'generated' AND va.product_id IN (";
  korv::SqlParams params;
  for (const std::string& id : s.request.product_ids) {
    // `params` doubles as the first-item test, so the placeholder is added before the id is
    // pushed. Three ids would give "?, ?, ?", and the number of marks stays equal to the number of
    // values.
    sql += params.empty() ? "?" : ", ?";
    params.push_back(id);
  }
  sql += ") ORDER BY va.created_at, va.id";
  for (auto _ : state) {
    auto rows = s.store.database.connect([&](korv::RetryingConnection& conn) { return conn.execute(sql, params).rows(); });
    // The inserts above leave `status` to the table's default while the query filters on
    // 'generated'. A changed default would show up here as an error, not as a fast baseline over
    // fewer rows.
    if (rows.size() != VIDEOS) state.SkipWithError("unexpected asset count");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReadBatchAssetsInOneUnit)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PreviewPublicationBatch(benchmark::State& state) {
  BatchStore& s = batch_store();
  const korv::PublicationBatchFamily batches(s.repo.shared_context());
  for (auto _ : state) {
    auto plan = batches.preview_publication_batch(s.request);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PreviewPublicationBatch)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
