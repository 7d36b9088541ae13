// The publication summary and the scheduler's status, pause and resume; the two routes that start
// a run for one task: prepare (the operator opens the publish page) and check-quality (the
// operator asks for the quality result now). Both claim the task in the store before a process
// starts, so no tick and no second request can start the same task twice.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/routes/publication_switches.h"
#include "console/routes/query_params.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "publication/evidence_readers.h"
#include "publication/publication_launcher.h"
#include "publication/publication_scheduler.h"
#include "publication/store/repository_publication_claims.h"
#include "publication/store/repository_publication_tasks.h"
#include "publication/store/repository_publication_write_backs.h"
#include "publication/store/repository_quality_checks.h"
#include "store/library/repository_video_assets.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"

namespace korv::console {

namespace {

using nlohmann::ordered_json;

constexpr int SUMMARY_DEFAULT_DAYS = 14;

PublicationClaimFamily claims(ConsoleContext& context) { return PublicationClaimFamily(context.repo().shared_context()); }

// The status, pause and resume routes all answer through here, so they agree. The store's status
// is taken over and adjusted on top.
ordered_json scheduler_status_answer(ConsoleContext& context) {
  ordered_json status = claims(context).get_publication_scheduler_status();
  // value() falls back to false only when the key is absent; a null stored under it would throw
  // instead of counting as false.
  status["runtime_active"] = status.value("heartbeat_is_fresh", false);
  // The operator's pause wins over whatever status the store reports. With a fresh heartbeat and
  // the pause requested, the answer has runtime_active true and status "paused".
  if (status.value("manual_pause_requested", false)) status["status"] = "paused";
  return status;
}

// A stored evidence folder; a relative one lies below the data root.
std::filesystem::path evidence_folder(ConsoleContext& context, const ordered_json& task) {
  // A missing, null, non-string or empty value gives an empty path, not the data root itself,
  // which joining an empty path would yield.
  const auto stored = task.find("evidence_path");
  if (stored == task.end() || !stored->is_string() || stored->get<std::string>().empty()) return {};
  const std::filesystem::path path(stored->get<std::string>());
  // With a data root of /data, "evidence/7" becomes /data/evidence/7, while "/mnt/evidence/7" is
  // returned unchanged.
  return path.is_absolute() ? path : context.data_root() / path;
}

// Absent, null and non-string values all read as empty text, so the comparisons in check_quality
// simply fail to match and nothing throws on an incomplete record.
std::string text_of(const ordered_json& task, const char* key) {
  const auto it = task.find(key);
  return it != task.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The checks go from the task's workflow to its quality state, status and video ID, and end with
// the claim and the launch. A submitted task whose quality check was never attached is reattached
// on the way, then passes through the same later checks as the others.
ordered_json check_quality(ConsoleContext& context, const std::string& task_id) {
  require_publishing(context);
  const PublicationTaskFamily tasks(context.repo().shared_context());
  const PublicationWriteBackFamily write_backs(context.repo().shared_context());
  const QualityCheckFamily checks(context.repo().shared_context());
  ordered_json task = map_not_found([&] { return tasks.get_publication_task(task_id); });
  if (text_of(task, "publication_workflow") != "western_quality")
    raise_http(422, "仅欧美质检流程任务可以检查 TikTok 质检结果");
  const std::filesystem::path evidence = evidence_folder(context, task);
  // Recorded before any refusal below: the request stays on the task's history.
  map_store_errors([&] { write_backs.mark_quality_check_requested(task_id, text_of(task, "evidence_path"), "manual"); });

  bool reattached = false;
  if (text_of(task, "quality_status") == "submission_pending") {
    const std::string status = text_of(task, "status");
    // Reattaching is allowed only from the listed statuses; any other is refused before the
    // evidence is read.
    if (std::find(QUALITY_REATTACHABLE_TASK_STATUSES.begin(), QUALITY_REATTACHABLE_TASK_STATUSES.end(), status) ==
        QUALITY_REATTACHABLE_TASK_STATUSES.end())
      raise_http(422, "该任务当前状态不允许回挂质检；请先刷新任务列表确认最新状态");
    const auto linkage = publication::read_quality_linkage_from_evidence(evidence);
    // The video ID ties the task to one exact video; without it a result could not be matched, so
    // nothing is reattached.
    if (linkage.video_id.empty())
      raise_http(422, "该任务的证据里没有 TikTok 视频 ID，无法精确关联质检结果；请先到 TikTok 后台核对这条视频，再决定是否重置任务");
    map_store_errors([&] {
      checks.reattach_quality_check_task(task_id, text_of(task, "evidence_path"),
                                         {.account_key = linkage.account_key,
                                          .account_name = linkage.account_name,
                                          .product_reference = linkage.product_id,
                                          .video_id = linkage.video_id});
    });
    // The checks below must see the quality status and video ID as the reattachment left them; the
    // old copy still says submission_pending and would be refused.
    task = map_not_found([&] { return tasks.get_publication_task(task_id); });
    reattached = true;
  }
  const std::string quality = text_of(task, "quality_status");
  if (quality != "checking" && quality != "passed_ready_to_publish")
    raise_http(422, "仅「质检中」「待发布」，或已提交但未挂上质检的任务可以立即检查质检结果");
  const std::string status = text_of(task, "status");
  if (status == "cancelled" || status == "manually_confirmed")
    raise_http(422, "该任务已取消或已完成，不能再检查质检结果");
  // An ID missing from the record is looked up in the evidence and stored before the claim. The ||
  // stops at an empty ID, so an empty one is never written; a false answer from the store ends in
  // the same refusal.
  if (text_of(task, "external_video_id").empty()) {
    const std::string video_id = publication::read_submitted_video_id_from_evidence(evidence_folder(context, task));
    if (video_id.empty() || !map_store_errors([&] { return write_backs.record_quality_video_id(task_id, video_id); }))
      raise_http(422, "该任务缺少 TikTok 视频 ID，无法精确关联质检结果；请先到 TikTok 后台核对，再重置任务");
  }
  // Passing task_id narrows the claim to this task. An empty result means nothing was claimed, so
  // no process is started.
  const auto claimed = map_store_errors([&] { return checks.claim_due_quality_poll_task(context.repo().context().now(), task_id); });
  if (!claimed) raise_http(409, "该任务的发布账号正在被占用，请稍后再试");
  context.publication_launcher().launch_quality_poll_task(*claimed, true);
  // Read again so that the answer shows the task after the claim and the launch.
  return {{"task", tasks.get_publication_task(task_id)}, {"browser_started", true}, {"reattached", reattached}};
}

// The claim comes first and the launch second, so a failed launch has to be settled on the record:
// the catch block marks the task as a problem, and the error still reaches the caller.
ordered_json prepare(ConsoleContext& context, const std::string& task_id) {
  require_publishing(context);
  const ordered_json task = map_store_errors([&] { return claims(context).prepare_publication_task(task_id); });
  try {
    context.publication_launcher().launch_publication_task(task);
  } catch (const std::exception& error) {
    // Left in `preparing`, the task would hold the global serial rule for every profile until
    // the stuck-run guard; the launcher has already given its profile back.
    PublicationWriteBackFamily(context.repo().shared_context())
        .mark_publication_task_problem(task_id, std::string("启动发布页面失败：") + error.what(),
                                       text_of(task, "evidence_path"), true);
    throw;
  }
  return {{"task", task}, {"browser_started", true}};
}

}  // namespace

void register_publication_scheduler_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/publication-summary", [&context](const Request& request, Response& response) {
    response.json(context.repo().video_assets().get_publication_summary(int_query(request, "days", SUMMARY_DEFAULT_DAYS)));
  });
  routes.get("/api/publication-scheduler", [&context](const Request&, Response& response) {
    response.json(scheduler_status_answer(context));
  });
  routes.post("/api/publication-scheduler/pause", [&context](const Request&, Response& response) {
    claims(context).set_publication_scheduler_manual_pause(true);
    response.json(scheduler_status_answer(context));
  });
  routes.post("/api/publication-scheduler/resume", [&context](const Request&, Response& response) {
    // Lifted before the run below, and lifted even when a switch is off; the switches decide only
    // whether a due task is run at once.
    claims(context).set_publication_scheduler_manual_pause(false);
    const auto& settings = context.repo().settings();
    if (settings.publishing_enabled() && settings.scheduled_publication_enabled())
      publication::run_due_scheduled_publication_task(context.repo(), context.repo().context().now(),
                                                      context.publication_launcher());
    response.json(scheduler_status_answer(context));
  });
}

void register_publication_run_routes(Routes& routes, ConsoleContext& context) {
  routes.post("/api/publication-tasks/{task_id}/prepare", [&context](const Request& request, Response& response) {
    response.json(prepare(context, request.path_param("task_id")));
  });
  routes.post("/api/publication-tasks/{task_id}/check-quality", [&context](const Request& request, Response& response) {
    response.json(check_quality(context, request.path_param("task_id")));
  });
}

}  // namespace korv::console
