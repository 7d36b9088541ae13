// Publication tasks: creation with its checks in order, the random delay on the desktop clock,
// the operator's actions as (state -> new state or refusal) tables, confirmation's side effects,
// revocation, the event journal, and two creations racing for one place. Every test runs with the
// host set to UTC and to Asia/Shanghai: plans stay on the desktop clock, stamps follow the host.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <map>
#include <thread>

#include "publication/store/repository_publication_tasks.h"
#include "store/profiles/profile_sessions.h"
#include "store/reference/markets.h"
#include "store/requests/publication_requests.h"
#include "support/publication_store.h"

namespace korv {
namespace {

using nlohmann::json;
using testing::status_error_of;

// Drives publication-task operations against a seeded store and checks three things: the returned
// JSON, the refusal text, and the rows left behind. The constructor seeds a product, a usable
// profile, two shops and five assets, so a test adds just the rows its case turns on. Tasks come
// either from create, which runs the creation checks, or straight from the row helpers, which can
// put a task in a state such as filling. Refusals are compared as text holding the status code and
// message, with "no error" for a call that succeeds. The host zone is the first base class, so it
// is in force before the rows and their clock are built.
class PublicationTaskTest : public ::testing::TestWithParam<const char*>,
                            public testing::ScopedHostZone,
                            public testing::PublicationRows {
 protected:
  // 10:00 on the desktop clock of 2026-12-21, whatever the host's zone.
  PublicationTaskTest()
      : ScopedHostZone(GetParam()), PublicationRows(markets::desktop_time_point(2026, 12, 21, 10, 0, 0)) {
    product("pr");
    // The profile gets its default status here, which creation accepts; CreationChecksInOrder
    // seeds p2 as login_pending to reach the refusal.
    profile("p1");
    shop({.id = "s1", .profile_id = "p1"});
    shop({.id = "s2", .profile_id = "p1"});
    // Several assets are needed because one asset may hold a single open task per shop and
    // country; a test that wants many tasks spreads them over a1 to a5.
    for (const char* id : {"a1", "a2", "a3", "a4", "a5"}) asset(id, "pr");
  }

  // A new family is built from the context for each call, so what one call leaves for the next is
  // found in the store, not in this object.
  PublicationTaskFamily tasks() const { return PublicationTaskFamily(context()); }

  static schemas::PublicationTaskCreate request(const std::string& shop_id = "s1", const std::string& code = "US",
                                                const std::string& mode = "manual") {
    // The plan of 20:00 lies ten hours after the fixture's 10:00. Manual mode needs neither a
    // product id nor an account mapping, so the default request succeeds on the bare fixture.
    schemas::PublicationTaskCreate r;
    r.shop_id = shop_id;
    r.country_code = code;
    r.scheduled_date = "2026-12-21";
    r.scheduled_time = "20:00";
    r.publish_mode = mode;
    return r;
  }
  nlohmann::ordered_json create(const std::string& asset_id, const schemas::PublicationTaskCreate& r,
                                const PublicationTaskCreateOptions& options = {}) const {
    return tasks().create_publication_task(asset_id, r, options);
  }
  std::string create_error(const std::string& asset_id, const schemas::PublicationTaskCreate& r,
                           const PublicationTaskCreateOptions& options = {}) const {
    // The created task is dropped here; a call that unexpectedly succeeds gives "no error" and
    // leaves its row in the store, which can disturb later expectations in the same test.
    return status_error_of([&] { create(asset_id, r, options); });
  }
  void account(const std::string& id, const std::string& shop_id, const std::string& key, const std::string& name,
               const std::string& status = "enabled", const std::string& updated_at = "2026-12-20T00:00:00") const {
    // The country is fixed to US. One stamp fills both created_at and updated_at, so a mapping
    // given a later stamp is the newer one by either column.
    store.exec("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, "
               "status, created_at, updated_at) VALUES (?, ?, 'US', ?, ?, ?, ?, ?)",
               {id, shop_id, key, name, status, updated_at, updated_at});
  }
  void listing(const std::string& shop_id, const std::string& tiktok_id) const {
    // The row id is derived from the shop, so shops get distinct ids; product pr and country US
    // are fixed, which matches the default request.
    store.exec("INSERT INTO product_listing_mappings (id, product_id, shop_id, country_code, tiktok_product_id, "
               "created_at, updated_at) VALUES (?, 'pr', ?, 'US', ?, '2026-12-20T00:00:00', '2026-12-20T00:00:00')",
               {"l-" + shop_id, shop_id, tiktok_id});
  }
  std::string task_value(const std::string& id, const std::string& column) const {
    return value("SELECT " + column + " FROM publication_tasks WHERE id = ?", {id});
  }
  // The host-local stamp of the test's now.
  std::string now_stamp() const { return format_local_iso(store.clock->now()); }
};

// The desktop clock runs eight hours ahead of UTC, so the UTC run exposes a stamp or plan taken
// from the wrong clock. In the Asia/Shanghai run both clocks agree and such a mix-up would not
// show.
INSTANTIATE_TEST_SUITE_P(HostZones, PublicationTaskTest, ::testing::Values("UTC", "Asia/Shanghai"));

TEST_P(PublicationTaskTest, CreationChecksInOrder) {
  // Each row from here to the apac shop spoils one property, so its case can fail on that property
  // and not on a neighbouring one.
  asset("gone", "pr", "discarded");
  profile("p2", "login_pending");
  shop({.id = "pending", .profile_id = "p2"});
  shop({.id = "sub", .profile_id = "p1", .parent_id = "s1"});
  shop({.id = "off", .profile_id = "p1", .enabled = 0});
  shop({.id = "apac", .profile_id = "p1", .market_type = "apac"});
  const PublicationTaskCreateOptions quality{.workflow_override = "western_quality"};
  // Where a case breaks two rules, the expected text fixes their order: "market" has both an
  // unknown country and a missing asset, and the country must be reported. Likewise "scheduled
  // without id" lacks a product id and an account, and the product id comes first.
  const struct {
    std::string name;
    std::string asset;
    schemas::PublicationTaskCreate request;
    PublicationTaskCreateOptions options;
    std::string error;
  } cases[] = {
      {"market", "missing", request("s1", "ZZ"), {}, "422 请选择支持的发布国家"},
      {"asset", "missing", request(), {}, "404 视频资产不存在"},
      {"discarded", "gone", request(), {}, "422 已废弃视频不能创建发布任务"},
      {"no shop", "a1", request("nowhere"), {}, "422 请选择企业 Profile 下的有效店铺"},
      {"sub-shop", "a1", request("sub"), {}, "422 请选择企业 Profile 下的有效店铺"},
      {"disabled shop", "a1", request("off"), {}, "422 请选择企业 Profile 下的有效店铺"},
      {"profile", "a1", request("pending"), {}, "422 企业 Profile 尚未完成登录确认或已被禁用"},
      {"apac quality", "a1", request("apac"), quality, "422 亚太店铺只支持亚太直发"},
      {"scheduled without id", "a1", request("s1", "US", "scheduled_publish"), {},
       "422 缺少当前店铺和国家的 TikTok 商品 ID，请先在商品 ID 管理中保存"},
      {"targets required", "a1", request(), {.require_publish_targets = true},
       "422 缺少当前店铺和国家的 TikTok 商品 ID，请先在商品 ID 管理中保存"},
  };
  // The cases share one store without cleanup, because a refused creation must write nothing; the
  // row count at the end of the test confirms it.
  for (const auto& c : cases) EXPECT_EQ(create_error(c.asset, c.request, c.options), c.error) << c.name;

  // With the product id saved, the same scheduled request gets one check further and stops at the
  // missing account.
  listing("s1", "T-1");
  EXPECT_EQ(create_error("a1", request("s1", "US", "scheduled_publish")),
            "422 缺少当前店铺和国家的 TikTok 发布账号，请先在发布账号管理中保存");
  EXPECT_EQ(count("publication_tasks"), 0);
}

TEST_P(PublicationTaskTest, CreationFillsTheRecordAndTheWorkflow) {
  listing("s1", "T-1");
  // No account is named in the request, so creation has to choose. K-off has the latest stamp but
  // is disabled, and K-new is newer than K-old, so K-new is expected.
  account("m-old", "s1", "K-old", "旧账号", "enabled", "2026-12-19T00:00:00");
  account("m-new", "s1", "K-new", "新账号", "enabled", "2026-12-20T00:00:00");
  account("m-off", "s1", "K-off", "停用", "disabled", "2026-12-21T00:00:00");
  auto r = request();
  // The blanks around the title must be trimmed before it is stored.
  r.title = " 标题 ";
  const auto task = create("a1", r, {.workflow_override = "western_quality"});
  EXPECT_EQ(task["status"], "draft");
  EXPECT_EQ(task["publication_workflow"], "western_quality");
  EXPECT_EQ(task["automation_key"], "western_quality_check_v1");
  EXPECT_EQ(task["automation_key_source"], "task_snapshot");
  EXPECT_EQ(task["publish_url"],
            "https://seller-us.tiktok.com/content-management?from=tab&shop_region=US&tab=quality-check");
  // A quality task is due for submission at the moment of its creation, not at the planned 20:00.
  EXPECT_EQ(task["quality_submission_due_at"], now_stamp());
  EXPECT_EQ(task["created_at"], now_stamp());
  // Stamps follow the host's zone; the plan above stays on the desktop clock.
  EXPECT_EQ(now_stamp(), std::string(GetParam()) == "UTC" ? "2026-12-21T02:00:00" : "2026-12-21T10:00:00");
  // The request carries no product reference; T-1 can come only from the saved listing of this
  // shop and country.
  EXPECT_EQ(task["product_reference"], "T-1");
  EXPECT_EQ(task["tiktok_publish_account_key"], "K-new");
  EXPECT_EQ(task["title"], "标题");
  EXPECT_EQ(task["country"], "美国");
  EXPECT_EQ(task["shop_name"], "店铺 s1");
  EXPECT_EQ(task["enterprise_profile_name"], "企业 p1");
  EXPECT_EQ(task["enterprise_profile_path"], "tiktok-shop-profiles/p1");
  EXPECT_EQ(task["configured_automation_key"], "default");
  EXPECT_EQ(task["file_available"], false);
  EXPECT_EQ(task["video_file_version"], "");
  EXPECT_FALSE(task.contains("asset_thumbnail_path"));

  // Outside the quality countries a western shop publishes directly, without a due time.
  auto italy = request("s1", "IT");
  // The override passed below is the automation key that the first task reported. It still yields
  // western_direct, so asking for quality does not overrule the country.
  italy.account_selection = "manual";
  const auto direct = create("a1", italy, {.workflow_override = "western_quality_check_v1"});
  EXPECT_EQ(direct["publication_workflow"], "western_direct");
  EXPECT_EQ(direct["publish_url"], "https://seller-eu.tiktok.com/content-hub?shop_region=IT");
  EXPECT_TRUE(direct["quality_submission_due_at"].is_null());
  EXPECT_EQ(direct["tiktok_publish_account_key"], "");

  // Account selection by mapping id; a disabled one is refused.
  auto chosen = request("s2");
  // This mapping has a name but an empty key. Selecting it by mapping id must work without a key,
  // and the task then takes the mapping's name.
  account("m-s2", "s2", "", "名字", "enabled");
  chosen.account_selection = "m-s2";
  EXPECT_EQ(create("a1", chosen)["tiktok_publish_account_name"], "名字");
  chosen.account_selection = "m-off";
  EXPECT_EQ(create_error("a2", chosen), "422 所选发布账号不存在，请重新选择店铺和国家后重试");

  const auto list = tasks().list_publication_tasks("a1", "2026-12-21");
  // Asset a1 now has tasks for s1 in US, s1 in IT and s2 in US. They can coexist because each
  // differs in shop or country, and the refused creation for a2 adds nothing. The assertion stops
  // the test before list[0] is read from an empty list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].contains("stored_path"));
  EXPECT_EQ(list[0]["product_id"], "pr");
  EXPECT_EQ(tasks().list_publication_tasks("", "2026-12-22").size(), 0u);
  EXPECT_EQ(status_error_of([&] { tasks().get_publication_task("missing"); }), "404 发布任务不存在");
}

TEST_P(PublicationTaskTest, OpenTaskRuleAndTheDailyCapByIdentity) {
  // The open-task rule looks at asset, shop and country together. Repeating all three is refused,
  // while changing just the shop or just the country is allowed.
  create("a1", request());
  EXPECT_EQ(create_error("a1", request()), "422 该视频在此店铺和国家已有未完成的发布任务");
  create("a1", request("s2"));
  create("a1", request("s1", "GB"));
  // Only the s1/US task is cancelled. The next creation for that same combination succeeds, so a
  // cancelled task no longer counts as open.
  store.exec("UPDATE publication_tasks SET status = 'cancelled' WHERE shop_id = 's1' AND country_code = 'US'");
  create("a1", request());

  // A key is counted across shops and markets; cancelled tasks do not count.
  account("k1", "s1", "K", "账号");
  account("k2", "s2", "K", "别名");
  // Two live tasks with key K, x1 and x2, sit in another shop, and x2 also has another name. With
  // x3 left out as cancelled the count is 2, so a2 takes the third place and a3 is refused. Had x3
  // counted, the creation for a2 would already fail.
  task({.id = "x1", .asset_id = "a5", .shop_id = "s2", .profile_id = "p1", .country_code = "GB", .account_key = "K"});
  task({.id = "x2", .asset_id = "a5", .shop_id = "s2", .profile_id = "p1", .account_key = "K", .account_name = "别名"});
  task({.id = "x3", .asset_id = "a5", .shop_id = "s1", .profile_id = "p1", .status = "cancelled", .account_key = "K"});
  auto keyed = request();
  keyed.account_selection = "k1";
  create("a2", keyed);
  EXPECT_EQ(create_error("a3", keyed), "422 发布账号“账号”在 2026-12-21 已有 3 条发布任务，达到每日上限 3 条，请更换发布账号后重试");

  // A name-only account is counted only against tasks whose key is empty.
  account("n1", "s2", "", "账号");
  // The name equals that of the keyed account k1, so a count by name alone would mix the two. The
  // tasks for a3 and a4 plus x4 make 3; the a2 task bears the same name with key K, and including
  // it would turn the message's 3 into 4.
  auto named = request("s2");
  named.account_selection = "n1";
  create("a3", named);
  create("a4", named);
  // A failed task in another shop still takes a place in the daily count; among the states used in
  // this test only cancelled frees one.
  task({.id = "x4", .asset_id = "a5", .shop_id = "s1", .profile_id = "p1", .status = "failed", .account_name = "账号"});
  // A fresh asset has no open task anywhere, so the cap is the one rule left that can refuse it.
  asset("a6", "pr");
  EXPECT_EQ(create_error("a6", named), "422 发布账号“账号”在 2026-12-21 已有 3 条发布任务，达到每日上限 3 条，请更换发布账号后重试");
}

TEST_P(PublicationTaskTest, RandomDelayOnTheDesktopClock) {
  // Scheduled mode is refused without a product id and an account, so both shops get both. They
  // share key K and therefore one daily cap.
  listing("s1", "T-1");
  listing("s2", "T-2");
  account("k1", "s1", "K", "账号");
  account("k2", "s2", "K", "账号");
  auto scheduled = [&](const std::string& shop_id, const std::string& time) {
    auto r = request(shop_id, "US", "scheduled_publish");
    r.scheduled_time = time;
    return r;
  };
  // The draw is in seconds and is added to the requested time: 20:00 plus 3600 gives 21:00. Plans
  // hold minutes, so 08:15 plus 59 seconds is cut to 08:15, not rounded up. In the last two rows a
  // draw of 3600 must have no effect.
  const struct {
    std::string name;
    std::int64_t draw;
    schemas::PublicationTaskCreate request;
    PublicationTaskCreateOptions options;
    std::string plan;
  } cases[] = {
      {"no delay drawn", 0, scheduled("s1", "20:00"), {}, "2026-12-21 20:00"},
      {"an hour", 3600, scheduled("s2", "20:00"), {}, "2026-12-21 21:00"},
      {"seconds dropped", 59, scheduled("s1", "08:15"), {}, "2026-12-21 08:15"},
      {"manual", 3600, request(), {}, "2026-12-21 20:00"},
      {"no jitter", 3600, scheduled("s2", "09:00"), {.jitter_publication_time = false}, "2026-12-21 09:00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // This fixes the delay the next creation or edit will draw, so it has to be set before the
    // call.
    random_draw = c.draw;
    const auto task = create("a" + std::to_string(++n), c.request, c.options);
    EXPECT_EQ(task["scheduled_date"].get<std::string>() + " " + task["scheduled_time"].get<std::string>(), c.plan) << c.name;
    // Each case on its own: the account's daily cap stays out of the way.
    store.exec("DELETE FROM publication_tasks");
  }
  auto exact = scheduled("s1", "07:00");
  // The request itself can switch the delay off, apart from the caller's jitter option. The plan
  // of 07:00 is also earlier than the fixture's 10:00, and creation accepts it.
  exact.exact_scheduled_time = true;
  random_draw = 3600;
  EXPECT_EQ(create("a5", exact)["scheduled_time"], "07:00");

  // 23:30 crosses midnight; the cap is counted on the new date.
  for (const char* id : {"y1", "y2", "y3"})
    task({.id = id, .asset_id = "a5", .shop_id = "s2", .profile_id = "p1", .account_key = "K", .scheduled_date = "2026-12-22"});
  store.exec("DELETE FROM publication_tasks WHERE video_asset_id = 'a1'");
  // 23:30 plus 1800 seconds is 00:00 on 2026-12-22, where y1 to y3 already fill the cap for key K.
  // On 2026-12-21 the key has just the a5 task, so checking the cap before adding the delay would
  // let this creation through.
  random_draw = 1800;
  EXPECT_EQ(create_error("a1", scheduled("s1", "23:30")),
            "422 发布账号“账号”在 2026-12-22 已有 3 条发布任务，达到每日上限 3 条，请更换发布账号后重试");
  store.exec("DELETE FROM publication_tasks WHERE scheduled_date = '2026-12-22'");
  const auto late = create("a1", scheduled("s1", "23:30"));
  EXPECT_EQ(late["scheduled_date"], "2026-12-22");
  EXPECT_EQ(late["scheduled_time"], "00:00");

  // A title-only edit keeps the plan minute; a new time draws a new delay.
  const std::string id = late["id"];
  // A draw of 50 minutes is waiting before the first edit. If that edit drew again, the plan would
  // move from 00:00 to 00:50.
  random_draw = 3000;
  schemas::PublicationTaskUpdate edit;
  edit.scheduled_date = "2026-12-22";
  edit.title = "新标题";
  EXPECT_EQ(tasks().update_publication_task(id, edit)["scheduled_time"], "00:00");
  // The edit still carries the date and title from before; the new time is what triggers the draw,
  // and 10:00 plus 3000 seconds gives 10:50.
  edit.scheduled_time = "10:00";
  const auto moved = tasks().update_publication_task(id, edit);
  EXPECT_EQ(moved["scheduled_time"], "10:50");
  EXPECT_EQ(moved["title"], "新标题");
  EXPECT_EQ(moved["publish_mode"], "scheduled_publish");
}

TEST_P(PublicationTaskTest, ActionsByState) {
  using Action = std::function<void(const std::string&)>;
  // Each action is reduced to a call on a task id, so the table can pick it by name. Returned
  // tasks are ignored; the loop reads the result from the stored row.
  const std::map<std::string, Action> actions = {
      {"reset", [&](const std::string& id) { tasks().reset_publication_task(id); }},
      {"direct", [&](const std::string& id) { tasks().convert_failed_quality_task_to_direct(id); }},
      {"not-published", [&](const std::string& id) { tasks().confirm_publication_task_not_published(id); }},
      {"cancel", [&](const std::string& id) { tasks().cancel_publication_task(id, " 不要了 "); }},
      {"delete", [&](const std::string& id) { tasks().delete_publication_task(id); }},
      {"revoke", [&](const std::string& id) { tasks().revoke_publication_task_confirmation(id); }},
      {"recover", [&](const std::string& id) { tasks().recover_publication_task(id); }},
      {"confirm", [&](const std::string& id) { tasks().confirm_publication_task(id, {}); }},
      {"edit",
       [&](const std::string& id) {
         schemas::PublicationTaskUpdate edit;
         // A date alone is enough for an edit. It must leave the status as it was, which is why
         // the cancelled row expects cancelled again.
         edit.scheduled_date = "2026-12-23";
         tasks().update_publication_task(id, edit);
       }},
  };
  // A value in final_submission_at means the final publish was triggered and its result is not yet
  // known. Most actions then have to hold back, since a retry could publish the video twice.
  const std::string intent = "2026-12-21T09:30:00";
  // Shared opening of the refusals for an unresolved final publish. Reset and direct add their own
  // ending, while edit uses it bare.
  const std::string final_text = "422 该任务已触发最终发布但未确认结果；请先在 TikTok 后台核实";
  const std::string reset_refused = "422 仅未提交质检或质检失败的异常、待人工发布或已取消任务可以重置";
  const std::string direct_refused = "422 仅未提交质检或质检失败的异常、待人工发布或已取消任务可以切换为直发";
  const std::string cancel_refused = "422 正在填表的任务不能直接取消；请先关闭浏览器并等待任务进入异常状态";
  const std::string delete_refused = "422 仅待填表、异常或已取消的发布任务可以删除";
  // The outcome is the last member, so rows spell out the fields before it even where they equal
  // the defaults. Pairs of rows with the same status show that status alone does not decide:
  // attention can be reset after a failed check, but not while checking or with a final publish
  // pending.
  const struct {
    std::string action;
    std::string status;
    std::string quality = "not_required";
    std::string final_at{};
    std::string workflow = "western_direct";
    std::string outcome;  // the new status, "deleted", or the refusal
  } cases[] = {
      {"reset", "failed", "not_required", "", "western_direct", "draft"},
      {"reset", "attention", "failed", "", "western_direct", "draft"},
      {"reset", "ready_for_manual_publish", "not_required", "", "western_direct", "draft"},
      {"reset", "cancelled", "not_required", "", "western_direct", "draft"},
      {"reset", "draft", "not_required", "", "western_direct", reset_refused},
      {"reset", "attention", "checking", "", "western_direct",
       "422 该任务已提交 TikTok 质检或正等待发布，不能重置；请使用“立即发布”继续推进或先在 TikTok 后台核实"},
      {"reset", "attention", "not_required", intent, "western_direct",
       final_text + "，再确认已发布或选择“确认未发布后重试”"},
      {"direct", "failed", "failed", "", "western_quality", "draft"},
      {"direct", "failed", "failed", "", "western_direct", "422 仅欧美质检流程任务可以切换为欧美直发"},
      {"direct", "attention", "not_required", intent, "western_quality", final_text + "，不能切换为直发"},
      {"direct", "attention", "passed_ready_to_publish", "", "western_quality",
       "422 该任务已提交 TikTok 质检或正在等待结果，不能切换为直发；请先核实平台状态"},
      {"direct", "filling", "not_required", "", "western_quality", direct_refused},
      {"not-published", "attention", "not_required", intent, "western_direct", "draft"},
      {"not-published", "attention", "not_required", "", "western_direct", "422 仅“最终发布待确认”的异常任务可确认未发布后重试"},
      {"not-published", "failed", "not_required", intent, "western_direct", "422 仅“最终发布待确认”的异常任务可确认未发布后重试"},
      {"cancel", "draft", "not_required", "", "western_direct", "cancelled"},
      {"cancel", "ready_for_manual_publish", "checking", "", "western_direct", "cancelled"},
      {"cancel", "filling", "not_required", "", "western_direct", cancel_refused},
      {"cancel", "attention", "not_required", intent, "western_direct", cancel_refused},
      {"delete", "cancelled", "not_required", "", "western_direct", "deleted"},
      {"delete", "ready_for_manual_publish", "not_required", "", "western_direct", delete_refused},
      {"delete", "attention", "not_required", intent, "western_direct", delete_refused},
      {"revoke", "manually_confirmed", "published", "", "western_quality", "draft"},
      {"revoke", "draft", "not_required", "", "western_direct", "422 仅已发布任务可以撤销本地回写"},
      {"recover", "filling", "not_required", "", "western_direct", "attention"},
      {"recover", "preparing", "not_required", intent, "western_direct", "attention"},
      {"recover", "draft", "not_required", "", "western_direct", "422 仅正在准备或正在填表的发布任务可恢复"},
      {"confirm", "attention", "failed", "", "western_direct", "manually_confirmed"},
      {"confirm", "ready_for_manual_publish", "not_required", intent, "western_direct", "manually_confirmed"},
      {"confirm", "draft", "not_required", "", "western_direct", "422 仅可确认等待人工发布或已由人工完成的发布任务"},
      {"confirm", "ready_for_manual_publish", "checking", "", "western_direct", "422 视频仍在 TikTok 质检中，不能确认发布成功"},
      {"edit", "cancelled", "not_required", "", "western_direct", "cancelled"},
      {"edit", "preparing", "not_required", "", "western_direct", "422 仅待填表、异常或已取消的发布任务可以编辑"},
      {"edit", "attention", "not_required", intent, "western_direct", final_text},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    // The row is written directly in the wanted state, because creation yields a draft and could
    // not supply states such as preparing or filling.
    task({.id = id, .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = c.status, .quality_status = c.quality,
          .final_submission_at = c.final_at, .workflow = c.workflow});
    const std::string error = status_error_of([&] { actions.at(c.action)(id); });
    // A refusal wins over the row's state. Without one, a missing row means deleted, and otherwise
    // the stored status is compared, so an action that silently did nothing shows up as the old
    // status.
    const std::string outcome = error != "no error" ? error : task_value(id, "status") == "<none>" ? "deleted" : task_value(id, "status");
    EXPECT_EQ(outcome, c.outcome) << c.action << " " << c.status << " " << c.quality << " " << c.final_at;
    // Cases share asset a1 and shop s1. A row left behind would be a second task of the same asset
    // when the next action runs and could change its result.
    store.exec("DELETE FROM publication_tasks WHERE id = ?", {id});
  }

  // Actions of a single guarded statement refuse a missing task with their own text.
  for (const auto& [action, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"not-published", "422 仅“最终发布待确认”的异常任务可确认未发布后重试"},
           {"cancel", cancel_refused},
           {"delete", delete_refused},
           {"revoke", "422 仅已发布任务可以撤销本地回写"},
           {"reset", "404 发布任务不存在"},
           {"recover", "404 发布任务不存在"},
       })
    EXPECT_EQ(status_error_of([&] { actions.at(action)("missing"); }), refusal) << action;
}

TEST_P(PublicationTaskTest, ActionWritesAndEvents) {
  // Reset of a task of a paused batch leaves the batch and journals both.
  store.exec("INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
             "account_policy, start_date, status, created_at, updated_at) VALUES ('b1', 's1', 'p1', 'all', 'manual', "
             "'capacity', '2026-12-21', 'paused', '2026-12-21T00:00:00', '2026-12-21T00:00:00')");
  task({.id = "r", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "failed", .batch_id = "b1"});
  // These fields are filled by hand so that the reset has leftovers of an earlier run to clear.
  store.exec("UPDATE publication_tasks SET external_video_id = 'v', evidence_path = 'e', last_error = 'x' WHERE id = 'r'");
  const auto reset = tasks().reset_publication_task("r");
  // Reset starts the due time afresh from the moment of the reset.
  EXPECT_EQ(reset["quality_submission_due_at"], now_stamp());
  EXPECT_EQ(reset["external_video_id"], "");
  EXPECT_TRUE(reset["publication_batch_id"].is_null());
  const auto events = tasks().list_publication_task_events("r");
  // The assertion ends the test if an event is missing, before events[1] is read past the end.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event_type"], "unbound");
  EXPECT_EQ(events[1]["event_type"], "reset");
  EXPECT_EQ(events[1]["message"], "任务已重置为待填表");

  // Recovery removes the run's lease and says what to check.
  task({.id = "f", .asset_id = "a2", .shop_id = "s1", .profile_id = "p1", .status = "filling"});
  // The lease owner is "publication:" followed by the task id. Recovery has to find the lease by
  // that same form, so a change to it on one side would leave the profile locked.
  profile_sessions::acquire(store.database, "enterprise", "p1", "publication:f", "发布", 120, *store.clock);
  const auto recovered = tasks().recover_publication_task("f");
  EXPECT_EQ(recovered["last_error"], "已由用户停止本次发布流程，任务转为需处理；请关闭原 TikTok 页面后再重置或重新填表。");
  EXPECT_EQ(count("profile_session_locks"), 0);
  EXPECT_EQ(tasks().list_publication_task_events("f")[0]["event_type"], "manual_recovery");

  // The direct switch takes the direct address of the task's market.
  task({.id = "q", .asset_id = "a3", .shop_id = "s1", .profile_id = "p1", .status = "attention", .country_code = "GB",
        .quality_status = "failed", .workflow = "western_quality"});
  // The task is for GB although its shop is s1, so the address must follow the task's country and
  // not a default of the shop.
  const auto direct = tasks().convert_failed_quality_task_to_direct("q");
  EXPECT_EQ(direct["publish_url"], "https://seller-eu.tiktok.com/content-hub?shop_region=GB");
  EXPECT_EQ(direct["progress_message"], "已切换为欧美直发，等待开始填表");

  // Cancel and delete clear the asset's auto-queue trace once no open task remains.
  store.exec("UPDATE video_assets SET auto_queue_state = 'needs_attention', auto_queue_message = 'm' WHERE id = 'a4'");
  // Two open tasks in different shops keep the asset busy. Cancelling c1 leaves c2 open, so
  // needs_attention stays; deleting c2 removes the last one and both auto-queue columns become
  // blank.
  task({.id = "c1", .asset_id = "a4", .shop_id = "s1", .profile_id = "p1"});
  task({.id = "c2", .asset_id = "a4", .shop_id = "s2", .profile_id = "p1"});
  EXPECT_EQ(tasks().cancel_publication_task("c1", " 不要了 ")["cancel_reason"], "不要了");
  EXPECT_EQ(value("SELECT auto_queue_state FROM video_assets WHERE id = 'a4'"), "needs_attention");
  tasks().delete_publication_task("c2");
  EXPECT_EQ(value("SELECT auto_queue_state || auto_queue_message FROM video_assets WHERE id = 'a4'"), "");

  // Events newest first; the limit is held to 1..100.
  for (int i = 0; i < 101; ++i) {
    // Stamps have whole seconds, so the clock moves one second per event to give each its own
    // stamp. That makes ev100 the newest beyond doubt, and 101 events exceed the upper limit of
    // 100.
    store.clock->advance(std::chrono::seconds(1));
    store.exec("INSERT INTO publication_task_events (id, publication_task_id, event_type, created_at) VALUES (?, 'q', 'progress', ?)",
               {"ev" + std::to_string(i), now_stamp()});
  }
  // A limit of 0 is raised to 1 and 500 is lowered to 100; neither is refused.
  EXPECT_EQ(tasks().list_publication_task_events("q", 0).size(), 1u);
  EXPECT_EQ(tasks().list_publication_task_events("q", 0)[0]["id"], "ev100");
  EXPECT_EQ(tasks().list_publication_task_events("q", 500).size(), 100u);
  EXPECT_EQ(status_error_of([&] { tasks().list_publication_task_events("missing"); }), "404 发布任务不存在");
}

TEST_P(PublicationTaskTest, ConfirmationTeachesMappingsAndPublishesTheAsset) {
  store.exec("INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
             "account_policy, start_date, created_at, updated_at) VALUES ('b1', 's1', 'p1', 'all', 'manual', "
             "'capacity', '2026-12-21', '2026-12-21T00:00:00', '2026-12-21T00:00:00')");
  task({.id = "c", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .product_reference = "T-9", .account_key = "K", .account_name = "旧名", .final_submission_at = "2026-12-21T09:00:00",
        .batch_id = "b1"});
  // This task stays unfinished, so confirming "c" does not complete the batch, and the cooldown
  // can be observed.
  task({.id = "other", .asset_id = "a2", .shop_id = "s1", .profile_id = "p1", .batch_id = "b1"});
  // The confirmation below gives no video id. The stored one must then be blanked, unlike
  // product_reference, which keeps T-9 when the confirmation omits it.
  store.exec("UPDATE publication_tasks SET external_video_id = 'old-video' WHERE id = 'c'");
  profile_sessions::acquire(store.database, "enterprise", "p1", "publication:c", "发布", 120, *store.clock);
  // A lease of another owner on another profile; releasing more than the confirmed task's own
  // lease would remove it too.
  profile_sessions::acquire(store.database, "enterprise", "p2", "publication:x", "发布", 120, *store.clock);

  schemas::PublicationTaskConfirm confirm;
  // The operator's corrected name replaces the old one after trimming. It is learned under the
  // task's existing key K.
  confirm.tiktok_publish_account_name = " 新名 ";
  const auto confirmed = tasks().confirm_publication_task("c", confirm);
  EXPECT_EQ(confirmed["status"], "manually_confirmed");
  EXPECT_EQ(confirmed["external_video_id"], "");
  EXPECT_EQ(confirmed["product_reference"], "T-9");
  EXPECT_EQ(confirmed["tiktok_publish_account_name"], "新名");
  EXPECT_EQ(confirmed["progress_message"], "已由人工确认发布成功");
  EXPECT_TRUE(confirmed["final_submission_at"].is_null());
  EXPECT_EQ(confirmed["confirmed_at"], now_stamp());
  // No listing or account was seeded in this test, so the rows read here and below were written by
  // the confirmation itself.
  EXPECT_EQ(value("SELECT tiktok_product_id || '|' || source FROM product_listing_mappings"), "T-9|confirmed_publish");
  EXPECT_EQ(value("SELECT account_key || '|' || account_name || '|' || source FROM tiktok_publish_account_mappings"),
            "K|新名|confirmed_publish");
  // In SQL, joining text with NULL gives NULL, so COALESCE turns an unset published_store_id into
  // "-" and keeps the rest of the string readable.
  EXPECT_EQ(value("SELECT status || '|' || published_at || '|' || COALESCE(published_store_id, '-') FROM video_assets "
                  "WHERE id = 'a1'"),
            "published|" + now_stamp() + "|-");
  EXPECT_EQ(value("SELECT group_concat(owner_id) FROM profile_session_locks"), "publication:x");
  EXPECT_EQ(tasks().list_publication_task_events("c")[0]["event_type"], "published");
  // The batch still has an unfinished task: a one-minute cooldown.
  std::string cooldown = format_local_iso(store.clock->now() + std::chrono::minutes(1));
  // The batch stores this time with a blank between date and time. Index 10 is the T after the ten
  // characters of the date, so 2026-12-21T10:01:00 becomes 2026-12-21 10:01:00.
  cooldown[10] = ' ';
  EXPECT_EQ(value("SELECT status || '|' || next_allowed_at FROM publication_batches"), "active|" + cooldown);

  // Revoking returns the asset only when no other confirmed task of it remains.
  task({.id = "c2", .asset_id = "a1", .shop_id = "s2", .profile_id = "p1", .status = "manually_confirmed"});
  const auto revoked = tasks().revoke_publication_task_confirmation("c");
  EXPECT_EQ(revoked["status"], "draft");
  EXPECT_TRUE(revoked["confirmed_at"].is_null());
  EXPECT_EQ(value("SELECT status FROM video_assets WHERE id = 'a1'"), "published");
  // With c2 revoked as well, no confirmed task of a1 is left. The asset goes back to generated and
  // its published_at becomes NULL, shown as "-".
  tasks().revoke_publication_task_confirmation("c2");
  EXPECT_EQ(value("SELECT status || COALESCE(published_at, '-') FROM video_assets WHERE id = 'a1'"), "generated-");
}

TEST_P(PublicationTaskTest, TwoCreationsAtOnceLeaveOneTask) {
  // Repeating the race gives the two calls more chances to overlap. Each round needs a new asset,
  // since the task of the round before would make both creations fail. No account is seeded, so
  // eight tasks on one date do not meet the daily cap.
  for (int round = 0; round < 8; ++round) {
    const std::string asset_id = "race" + std::to_string(round);
    asset(asset_id, "pr");
    // Neither thread goes on until both have arrived, which brings the two creations as close
    // together as possible.
    std::latch start(2);
    std::string outcomes[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      // The index is copied because the loop changes it while the thread runs. The other captures
      // are references and stay valid, as both threads are joined within the round. Each thread
      // writes its own slot, so no lock is needed.
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        outcomes[i] = status_error_of([&] { create(asset_id, request()); });
      });
    }
    for (auto& t : threads) t.join();
    // Which thread wins is not fixed. Sorting puts the refusal first, because "4" sorts before
    // "n", so the two expectations hold either way.
    std::sort(std::begin(outcomes), std::end(outcomes));
    EXPECT_EQ(outcomes[0], "422 该视频在此店铺和国家已有未完成的发布任务");
    EXPECT_EQ(outcomes[1], "no error");
    // The helper takes a table name with a condition appended. The row count is checked as well as
    // the texts, so a loser that reported a refusal after writing its row would be caught.
    EXPECT_EQ(count("publication_tasks WHERE video_asset_id = ?", {asset_id}), 1);
  }
}

}  // namespace
}  // namespace korv
