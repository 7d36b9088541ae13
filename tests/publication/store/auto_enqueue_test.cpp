// Auto-enqueue of new videos on a real store: which assets get a task, for which shop and plan,
// and what the asset records, under host zones UTC and Asia/Shanghai (plans are desktop time).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publication/store/repository_auto_enqueue.h"
#include "store/reference/markets.h"
#include "support/publication_store.h"

namespace korv::testing {
namespace {

// Each test runs once per host zone with the same expected plans, so a plan worked out in the
// host's zone instead of desktop time fails in one of the two runs.
class AutoEnqueueTest : public PublicationStoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Both shops share one profile, so cases that choose between s1 and s2 differ by listings and
  // accounts and not by profile.
  AutoEnqueueTest() : zone_(GetParam()) {
    profile("p1");
    shop({.id = "s1", .profile_id = "p1"});
    shop({.id = "s2", .profile_id = "p1"});
  }
  void setting(const std::string& key, const std::string& value) const {
    store.exec("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, '2026-12-01T00:00:00')",
               {key, value});
  }
  // The id is derived from the shop, which lets a case save accounts for several shops without a
  // key clash. The account is enabled and valid for US alone.
  void account(const std::string& shop_id) const {
    store.exec("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, "
               "status, created_at, updated_at) VALUES (?, ?, 'US', 'K1', '账号一', 'enabled', '2026-12-20T00:00:00', "
               "'2026-12-20T00:00:00')",
               {"acc-" + shop_id, shop_id});
  }
  void listing(const std::string& shop_id) const {
    store.exec("INSERT INTO product_listing_mappings (id, product_id, shop_id, country_code, tiktok_product_id, "
               "created_at, updated_at) VALUES (?, 'pr', ?, 'US', 'TT-1', '2026-12-20T00:00:00', '2026-12-20T00:00:00')",
               {"l-" + shop_id, shop_id});
  }
  // The asset "a1" made by a job of a group holding `reference`.
  void generated_by_group(const std::string& reference, const std::string& country) const {
    // The rows are written from parent to child: group, language task, job, and then the link from
    // the asset. The asset a1 must already exist, because the final UPDATE would otherwise match
    // no row and leave it looking imported.
    store.exec("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, "
               "product_snapshot, publication_reference, created_at, updated_at) VALUES ('g1', 'pr', '2026-12-21', 1, "
               "10, '{}', ?, '2026-12-21T09:00:00', '2026-12-21T09:00:00')",
               {reference});
    store.exec("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, "
               "created_at) VALUES ('l1', 'g1', ?, '英语', 1, 'global', '2026-12-21T09:00:00')",
               {country});
    store.exec("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, created_at, "
               "updated_at) VALUES ('j1', 'g1', 'l1', 1, '2026-12-21T09:00:00', '2026-12-21T09:00:00')");
    store.exec("UPDATE video_assets SET generation_job_id = 'j1' WHERE id = 'a1'");
  }
  AutoEnqueueFamily family() const { return AutoEnqueueFamily(context()); }

 private:
  // A member is built after the base class but before the constructor's body, so the zone is in
  // force when the rows are written there.
  ScopedHostZone zone_;
};

INSTANTIATE_TEST_SUITE_P(HostZones, AutoEnqueueTest, ::testing::Values("UTC", "Asia/Shanghai"));

// The defaults describe a US video with one mapped shop and one account, so a case names just what
// differs. Designated initializers must follow the order of declaration, so a new field has to go
// where the existing cases still compile.
struct Case {
  const char* name;
  // switches
  bool publishing = true;
  bool scheduled = false;
  bool legacy_queue = false;
  bool product_auto_quality = false;
  // group reference ("" = an imported asset, no job)
  std::string reference{};
  std::string default_shop{};  // the product's
  // With one mapped shop and no default, that shop is taken; with two, the asset needs attention,
  // because the choice would be a guess.
  std::vector<std::string> listings{"s1"};
  std::vector<std::string> accounts{"s1"};
  std::string country = "美国";
  std::string slot = "three_minutes";
  std::string custom_time = "20:00";
  // The default list leaves out US, so a US video that asks for the quality workflow is switched
  // to direct and the note says so. A case that sets US here keeps the quality workflow.
  std::string quality_codes = "[\"GB\"]";
  // Seconds matter to the three-minute slot: 10:00:30 plus three minutes is 10:03:30, and the plan
  // keeps 10:03. Cases with a custom time use 0 so that the distance to that time is a whole
  // number of minutes.
  int clock_second = 30;  // desktop 2026-12-21 10:00:SS
  bool open_task = false;
  // expected
  int queued = 0;
  int attention = 0;
  // Counts assets turned away because publishing is off. An asset that is left alone for lack of a
  // switch appears in none of the three counts.
  int skipped = 0;
  std::string reason{};
  std::string state{};
  // The full message on the asset. If it is left empty while the state is needs_attention, the
  // loop checks the prefix of the failure message instead.
  std::string note{};
  // The time in the row can be later than the one in the note, since the note gives the plan
  // before the random delay: 10:02 in the note, 10:12 in the task.
  std::string task_plan{};  // "date time" of the created task; empty: no task
  std::string task_workflow = "western_direct";
};

TEST_P(AutoEnqueueTest, OutcomePerAsset) {
  // The padded shop id has to be trimmed to match s1, and the blank workflow has to end up as the
  // direct one.
  const std::string group_direct = R"({"enabled": true, "shop_id": " s1 ", "western_workflow": ""})";
  // The custom-time cases pin the edge of "too soon": at 10:00:00 a time of 10:02 moves to the
  // next day, while 10:03 stays on the same day. The evening case crosses zones: 09:00 on the 22nd
  // in Shanghai is 20:00 on the 21st in US Eastern time.
  const std::vector<Case> cases = {
      {.name = "publishing off writes nothing", .publishing = false, .reference = group_direct, .skipped = 1,
       .reason = "视频发布功能未开启"},
      {.name = "imported asset without both switches is left alone", .legacy_queue = true, .default_shop = "s1"},
      {.name = "imported asset with both switches: product default shop, quality forced to direct",
       .legacy_queue = true, .product_auto_quality = true, .default_shop = "s1", .queued = 1, .state = "queued",
       .note = "已自动创建发布任务（美国 / 店铺 s1，计划 2026-12-21 10:03，已创建待人工发布任务；该国家未启用欧美质检，已强制改为欧美直发）",
       .task_plan = "2026-12-21 10:03"},
      {.name = "quality workflow kept where the country has it", .legacy_queue = true, .product_auto_quality = true,
       .default_shop = "s1", .quality_codes = "[\"US\"]", .queued = 1, .state = "queued",
       .note = "已自动创建发布任务（美国 / 店铺 s1，计划 2026-12-21 10:03，已创建待人工发布任务）",
       .task_plan = "2026-12-21 10:03", .task_workflow = "western_quality"},
      {.name = "group switched off wins over both switches", .legacy_queue = true, .product_auto_quality = true,
       .reference = R"({"enabled": false, "shop_id": "s1"})", .default_shop = "s1"},
      {.name = "group on without shop", .reference = R"({"enabled": true, "shop_id": "  "})", .attention = 1,
       .state = "needs_attention", .note = "生成任务的自动发布店铺已不存在或未选择"},
      {.name = "two mapped shops and no default", .legacy_queue = true, .product_auto_quality = true,
       .listings = {"s1", "s2"}, .attention = 1, .state = "needs_attention",
       .note = "该商品在 2 个店铺有商品映射（店铺 s1、店铺 s2），请先设置默认发布店铺"},
      {.name = "one mapped shop and no default", .legacy_queue = true, .product_auto_quality = true,
       .quality_codes = "[\"US\"]", .queued = 1, .state = "queued",
       .note = "已自动创建发布任务（美国 / 店铺 s1，计划 2026-12-21 10:03，已创建待人工发布任务）",
       .task_plan = "2026-12-21 10:03", .task_workflow = "western_quality"},
      {.name = "no mapping and no default", .legacy_queue = true, .product_auto_quality = true, .listings = {},
       .attention = 1, .state = "needs_attention",
       .note = "该商品还没有商品 ID 映射，请先在“商品 ID 管理”里保存店铺与国家的映射"},
      {.name = "default shop gone", .legacy_queue = true, .product_auto_quality = true, .default_shop = "gone",
       .attention = 1, .state = "needs_attention", .note = "商品设置的默认发布店铺已不存在，请重新选择"},
      {.name = "unknown country", .reference = group_direct, .country = "火星", .attention = 1,
       .state = "needs_attention", .note = "无法识别视频国家“火星”对应的发布市场"},
      {.name = "no account: manual tasks need one too", .reference = group_direct, .accounts = {}, .attention = 1,
       .state = "needs_attention", .note = "缺少当前店铺和国家的 TikTok 发布账号，请先在发布账号管理中保存"},
      {.name = "open task for the shop and market", .reference = group_direct, .open_task = true, .attention = 1,
       .state = "needs_attention", .note = "该视频在此店铺和国家已有未完成的发布任务"},
      {.name = "custom time two minutes ahead goes to tomorrow, scheduled with the random delay",
       .scheduled = true, .reference = group_direct, .slot = "custom", .custom_time = "10:02", .clock_second = 0,
       .queued = 1, .state = "queued",
       .note = "已自动创建发布任务（美国 / 店铺 s1，计划 2026-12-22 10:02，自动发布）", .task_plan = "2026-12-22 10:12"},
      {.name = "custom time later today", .reference = group_direct, .slot = "custom", .custom_time = "10:03",
       .clock_second = 0, .queued = 1, .state = "queued",
       .note = "已自动创建发布任务（美国 / 店铺 s1，计划 2026-12-21 10:03，已创建待人工发布任务）",
       .task_plan = "2026-12-21 10:03"},
      {.name = "market evening slot on the desktop clock", .reference = group_direct, .slot = "evening",
       .queued = 1, .state = "queued",
       .note = "已自动创建发布任务（美国 / 店铺 s1，计划 2026-12-22 09:00，已创建待人工发布任务）",
       .task_plan = "2026-12-22 09:00"},
      {.name = "three minutes at 10:00:30 on a scheduled task adds no delay", .scheduled = true,
       .reference = group_direct, .queued = 1, .state = "queued",
       .note = "已自动创建发布任务（美国 / 店铺 s1，计划 2026-12-21 10:03，自动发布）", .task_plan = "2026-12-21 10:03"},
      {.name = "an unknown slot", .reference = group_direct, .slot = "midnight", .attention = 1,
       .state = "needs_attention"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each begins by emptying the tables the previous one filled,
    // with dependent rows removed before the products they point to. The profile and shops from
    // the constructor stay, and the settings are overwritten further down.
    store.exec("DELETE FROM publication_tasks");
    store.exec("DELETE FROM video_assets");
    store.exec("DELETE FROM generation_jobs");
    store.exec("DELETE FROM language_tasks");
    store.exec("DELETE FROM task_groups");
    store.exec("DELETE FROM product_listing_mappings");
    store.exec("DELETE FROM tiktok_publish_account_mappings");
    store.exec("DELETE FROM products");
    product("pr");
    // A case without a default shop binds a default-constructed SqlValue instead of an empty
    // string, so "no shop chosen" is not confused with a shop whose id is blank.
    store.exec("UPDATE products SET auto_quality_enabled = ?, default_publication_shop_id = ? WHERE id = 'pr'",
               {c.product_auto_quality ? 1 : 0, c.default_shop.empty() ? SqlValue() : SqlValue(c.default_shop)});
    asset("a1", "pr", "generated", c.country);
    if (!c.reference.empty()) generated_by_group(c.reference, c.country);
    for (const auto& s : c.listings) listing(s);
    for (const auto& s : c.accounts) account(s);
    // An unfinished task for the same asset, shop and market, which must stop a second one from
    // being created.
    if (c.open_task) task({.id = "t0", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1"});
    setting("publishing_enabled", c.publishing ? "True" : "False");
    setting("scheduled_publication_enabled", c.scheduled ? "True" : "False");
    setting("auto_quality_queue_enabled", c.legacy_queue ? "True" : "False");
    setting("default_publish_slot", c.slot);
    setting("default_publish_time", c.custom_time);
    setting("western_quality_country_codes", c.quality_codes);
    // The draw stands for 600 seconds, ten minutes. It shows in the scheduled custom-time case,
    // where 10:02 becomes 10:12; the three-minute slot and the manual tasks keep their plan, so a
    // delay added there would fail.
    random_draw = 600;
    store.clock->set(markets::desktop_time_point(2026, 12, 21, 10, 0, c.clock_second));

    // The blank second id must not be counted: with publishing off, skipped is 1 although two ids
    // were passed.
    const auto answer = family().auto_enqueue_publication_tasks({"a1", "  "});
    EXPECT_EQ(answer["queued"], c.queued);
    EXPECT_EQ(answer["needs_attention"], c.attention);
    EXPECT_EQ(answer["skipped"], c.skipped);
    // The reason is read with a fallback because the answer leaves the key out when there is
    // nothing to report.
    EXPECT_EQ(answer.value("reason", ""), c.reason);
    EXPECT_EQ(value("SELECT auto_queue_state FROM video_assets WHERE id = 'a1'"), c.state);
    const std::string note = value("SELECT auto_queue_message FROM video_assets WHERE id = 'a1'");
    if (c.state == "needs_attention" && c.note.empty()) {
      // The text after the prefix comes from the error itself and is not pinned. Comparing rfind
      // at position 0 with 0 is a starts-with test.
      EXPECT_EQ(note.rfind("自动入队失败：", 0), 0u) << note;
    } else {
      EXPECT_EQ(note, c.note);
    }
    if (c.task_plan.empty()) {
      // The open task t0 was put there by the case itself, so it does not count as one created by
      // the call.
      EXPECT_EQ(count("publication_tasks WHERE id <> 't0'"), 0);
    } else {
      // No WHERE is needed: the table was emptied for this case, and no case that expects a plan
      // also sets an open task, so there is a single row.
      EXPECT_EQ(value("SELECT scheduled_date || ' ' || scheduled_time FROM publication_tasks"), c.task_plan);
      EXPECT_EQ(value("SELECT publication_workflow FROM publication_tasks"), c.task_workflow);
      // The mode follows the scheduled switch alone, whichever way the asset came to be queued.
      EXPECT_EQ(value("SELECT publish_mode FROM publication_tasks"), c.scheduled ? "scheduled_publish" : "manual");
    }
  }
}

TEST_P(AutoEnqueueTest, BlankIdsAndErrorsOutsideTheAssetsNeverReachTheCaller) {
  // Comparing the dump pins the whole answer, including the order of the keys and the absence of a
  // reason.
  EXPECT_EQ(family().auto_enqueue_publication_tasks({" ", ""}).dump(),
            R"({"queued":0,"needs_attention":0,"skipped":0})");
  product("pr");
  asset("a1", "pr");
  asset("a2", "pr");
  setting("publishing_enabled", "True");
  // The text cannot be read as a number, so the error arises while the settings are loaded, before
  // either asset is handled. Publishing is switched on above so that the switch cannot explain the
  // skip.
  setting("generation_rest_minutes", "many");  // the settings can no longer be read
  const auto answer = family().auto_enqueue_publication_tasks({"a1", "a2"});
  // The error is turned into an answer that counts both ids as skipped, so the caller sees a
  // reason and no exception.
  EXPECT_EQ(answer["skipped"], 2);
  EXPECT_EQ(answer["queued"], 0);
  EXPECT_EQ(answer["reason"].get<std::string>().rfind("自动入队异常：", 0), 0u) << answer.dump();
  // An error outside the assets leaves no mark on them; neither may look as if it had been queued
  // or rejected.
  EXPECT_EQ(count("video_assets WHERE auto_queue_state <> ''"), 0);
}

}  // namespace
}  // namespace korv::testing
