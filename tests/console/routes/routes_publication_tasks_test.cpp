// The publication-task routes in the console application: the feature switches, the future-time
// check of scheduled plans, the desktop "today" of a creation without a date, and the error
// mapping of each action.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <chrono>

#include "support/publication_console.h"

namespace korv::console {
namespace {

using nlohmann::json;

// The desktop clock's wall time, computed here from the zone database.
std::string desktop_text(std::chrono::system_clock::time_point t, const char* format) {
  // Flooring to whole seconds comes first, then the zone shift of eight hours: 2026-12-21 16:30
  // UTC gives "2026-12-22" for "%F" and "00:30" for "%R". The calendar day can therefore differ
  // from the UTC one.
  return date::format(format, date::make_zoned("Asia/Shanghai", std::chrono::floor<std::chrono::seconds>(t)));
}

class PublicationTaskRoutes : public test::PublicationConsoleTest {
 protected:
  // The asset ids must match those in the request paths below, such as
  // /api/video-assets/a1/publication-tasks.
  PublicationTaskRoutes() : PublicationConsoleTest({"a1", "a2", "a3"}, "2026-12-21T09:00:00") {}

  // Shop, country and mode stay fixed, so rows built from this body differ in the plan's date and
  // time alone.
  static std::string scheduled_body(const std::string& date, const std::string& time) {
    return json({{"shop_id", "s1"}, {"country_code", "US"}, {"publish_mode", "scheduled_publish"},
                 {"scheduled_date", date}, {"scheduled_time", time}})
        .dump();
  }
};

// The steps build on one another: each switch is tried off and then on, and the edits later rely
// on what earlier rows stored.
TEST_F(PublicationTaskRoutes, CreationAndEditsOfScheduledPlans) {
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  // One minute ahead falls inside the two-minute margin. "%R" drops the seconds, which brings the
  // plan nearer still: at 10:00:40 this gives 10:01:40, sent as "10:01". Date and time are
  // formatted from this one instant, so they agree across midnight.
  const auto soon = std::chrono::system_clock::now() + std::chrono::minutes(1);
  const std::string manual = R"({"shop_id":"s1","country_code":"US"})";
  const std::string create_path = "/api/video-assets/a1/publication-tasks";

  // This switch refuses even a manual plan, and it has to be on again before the scheduled switch
  // can be seen to refuse by itself.
  setting("publishing_enabled", "False");
  test::run_route_table(client, {{"POST", create_path, manual, 403, "TikTok Shop 视频发布功能当前已关闭"}});
  setting("publishing_enabled", "True");
  test::run_route_table(client, {
      {"POST", create_path, scheduled_body("2099-01-01", "20:00"), 403, "定时全自动发布功能当前已关闭，请先在视频发布设置中启用"},
  });
  setting("scheduled_publication_enabled", "True");
  // The refused rows come before the accepted one. Two of them share status 422, so the message
  // tells a plan that is too near from an unsupported country.
  test::run_route_table(client, {
      {"POST", create_path, scheduled_body(desktop_text(soon, "%F"), desktop_text(soon, "%R")), 422,
       "定时自动发布必须安排在本机当前时间至少 2 分钟之后"},
      {"POST", "/api/video-assets/missing/publication-tasks", manual, 404, "视频资产不存在"},
      {"POST", create_path, R"({"shop_id":"s1","country_code":"ZZ"})", 422, "请选择支持的发布国家"},
      {"POST", create_path, scheduled_body("2099-01-01", "20:00"), 201, std::nullopt},
  });

  // Left out, the plan date is the desktop clock's today.
  const auto before = std::chrono::system_clock::now();
  // Asset a2 is used because the table above already gave a1 a task.
  auto created = client.Post("/api/video-assets/a2/publication-tasks", manual, "application/json");
  ASSERT_EQ(created->status, 201) << created->body;
  const json task = json::parse(created->body);
  const std::string date = task["scheduled_date"];
  // Midnight may pass between the request and this check, so the day taken before the request and
  // the day now are both accepted.
  EXPECT_TRUE(date == desktop_text(before, "%F") || date == desktop_text(std::chrono::system_clock::now(), "%F")) << date;
  const std::string id = task["id"];
  const std::string path = "/api/publication-tasks/" + id;

  // The edit checks the effective mode: the body's, else the stored one, with the stored time.
  const json soon_edit = {{"scheduled_date", desktop_text(soon, "%F")}, {"scheduled_time", desktop_text(soon, "%R")},
                          {"publish_mode", "scheduled_publish"}};
  // The rows run on one task. The third stores 08:00, the fourth sends no time and is judged by
  // that 08:00 while turning the task to scheduled, and the fifth sends neither mode nor time yet
  // is refused because the stored mode is now scheduled.
  test::run_route_table(client, {
      {"PUT", "/api/publication-tasks/missing", R"({"scheduled_date":"2099-01-01"})", 404, "发布任务不存在"},
      {"PUT", path, soon_edit.dump(), 422, "定时自动发布必须安排在本机当前时间至少 2 分钟之后"},
      {"PUT", path, R"({"scheduled_date":"2099-01-01","scheduled_time":"08:00"})", 200, std::nullopt},
      {"PUT", path, R"({"scheduled_date":"2099-01-02","publish_mode":"scheduled_publish"})", 200, std::nullopt},
      {"PUT", path, R"({"scheduled_date":"2000-01-01"})", 422, "定时自动发布必须安排在本机当前时间至少 2 分钟之后"},
  });
  // A date in 2099 passes the time check, so the 403 comes from the switch. Naming "manual" in the
  // body avoids it and leaves the task manual for the next step.
  setting("scheduled_publication_enabled", "False");
  test::run_route_table(client, {
      {"PUT", path, R"({"scheduled_date":"2099-01-03"})", 403, "定时全自动发布功能当前已关闭，请先在视频发布设置中启用"},
      {"PUT", path, R"({"scheduled_date":"2099-01-03","publish_mode":"manual"})", 200, std::nullopt},
  });
  // With publishing off a manual task stays editable.
  setting("publishing_enabled", "False");
  test::run_route_table(client, {{"PUT", path, R"({"scheduled_date":"2099-01-04","title":"新"})", 200, std::nullopt}});
}

TEST_F(PublicationTaskRoutes, ListAndActions) {
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  auto created = client.Post("/api/video-assets/a1/publication-tasks", R"({"shop_id":"s1","country_code":"US"})",
                             "application/json");
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string id = json::parse(created->body)["id"];
  const std::string path = "/api/publication-tasks/" + id;
  const std::string missing = "/api/publication-tasks/missing";

  // Order matters: the refusals need the task as created, and the cancel near the end changes its
  // state, so a repeated cancel gets 422. An unknown id is 404 for some actions, while others
  // answer with their 422 state message.
  test::run_route_table(client, {
      {"GET", "/api/publication-tasks", "", 200, std::nullopt},
      {"GET", "/api/publication-tasks?asset_id=a1&scheduled_date=2026-12-21", "", 200, std::nullopt},
      {"POST", missing + "/confirm", "{}", 404, "发布任务不存在"},
      {"POST", path + "/confirm", "{}", 422, "仅可确认等待人工发布或已由人工完成的发布任务"},
      {"POST", missing + "/reset", "", 404, "发布任务不存在"},
      {"POST", path + "/reset", "", 422, "仅未提交质检或质检失败的异常、待人工发布或已取消任务可以重置"},
      {"POST", path + "/direct-publish", "", 422, "仅欧美质检流程任务可以切换为欧美直发"},
      {"POST", missing + "/confirm-not-published", "", 422, "仅“最终发布待确认”的异常任务可确认未发布后重试"},
      {"POST", missing + "/recover", "", 404, "发布任务不存在"},
      {"POST", path + "/recover", "", 422, "仅正在准备或正在填表的发布任务可恢复"},
      {"POST", missing + "/revoke", "", 422, "仅已发布任务可以撤销本地回写"},
      {"DELETE", missing, "", 422, "仅待填表、异常或已取消的发布任务可以删除"},
      {"GET", missing + "/events", "", 404, "发布任务不存在"},
      {"GET", path + "/events", "", 200, std::nullopt},
      {"POST", path + "/cancel", R"({"reason":"不要了"})", 200, std::nullopt},
      {"POST", path + "/cancel", "{}", 422, "正在填表的任务不能直接取消；请先关闭浏览器并等待任务进入异常状态"},
  });
  auto listed = client.Get("/api/publication-tasks?asset_id=a1");
  // The size is asserted fatally because the next line indexes the first element.
  ASSERT_EQ(json::parse(listed->body).size(), 1u);
  EXPECT_EQ(json::parse(listed->body)[0]["status"], "cancelled");
  // February 30 has the right shape but is no calendar day, so the value is refused and the
  // failure is located at the query parameter.
  auto bad_date = client.Get("/api/publication-tasks?scheduled_date=2026-02-30");
  ASSERT_EQ(bad_date->status, 422);
  EXPECT_EQ(test::first_failure_loc(bad_date->body), json({"query", "scheduled_date"}));

  setting("publishing_enabled", "False");
  // The task is cancelled by now. With publishing off, direct publishing is refused by the switch,
  // while reset and then deletion still work.
  test::run_route_table(client, {
      {"POST", path + "/direct-publish", "", 403, "TikTok Shop 视频发布功能当前已关闭"},
      {"POST", path + "/reset", "", 200, std::nullopt},
      {"DELETE", path, "", 204, std::nullopt},
  });
  EXPECT_EQ(client.Get("/api/publication-tasks")->body, "[]");
}

}  // namespace
}  // namespace korv::console
