// The generation side of the console: the execution centre with the worker's pause and resume,
// the generation summary, task groups with their queue
// actions, the today views and the single-job actions. A queue action or run-now starts the worker
// when the console runs with one. The script routes and the script requests of create and update
// live in routes_scripts.cpp.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/recovery_downloads.h"
#include "console/routes/query_params.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "generation/store/repository_execution_center.h"
#include "generation/store/repository_queue_upkeep.h"
#include "generation/store/repository_worker_runtime.h"
#include "generation/worker_manager.h"
#include "store/base/errors.h"
#include "store/library/repository_video_assets.h"
#include "store/planning/repository_jobs.h"
#include "store/planning/repository_task_groups.h"
#include "store/profiles/repository_doubao_profiles.h"
#include "store/repository.h"
#include "store/requests/task_requests.h"

namespace korv::console {

namespace {

// Serves the views of the generation queue and the actions that change it. Simple actions share
// two registration helpers that bind a store member function to a path; those flagged
// starts_worker pass their result to queued_answer, which tries to start the worker and reports
// the outcome. The worker and schedule actions change state first and then read the execution
// centre again, so the client receives the state after its request. The generation summary has its
// own registration function, so a caller needs both public functions to get the whole set.
constexpr int SUMMARY_DEFAULT_DAYS = 14;
constexpr int PAGE_DEFAULT = 1;
constexpr int PAGE_SIZE_DEFAULT = 20;
// The name in braces is what the handlers pass to path_param, so renaming it here means renaming
// it there.
constexpr const char* GROUP_PATH = "/api/task-groups/{group_id}";
constexpr const char* JOB_PATH = "/api/generation-jobs/{job_id}";

// The rest must bring its own slash: "/queue" gives "/api/task-groups/{group_id}/queue".
std::string group_path(const char* rest) { return std::string(GROUP_PATH) + rest; }
std::string job_path(const char* rest) { return std::string(JOB_PATH) + rest; }

// Queue actions answer a missing record and a refusal alike: both are 422.
template <class F>
decltype(auto) map_both_to_invalid(F&& operation) {
  // Queueing a missing group is therefore 422, while reading one through map_not_found is 404.
  // Errors of other kinds travel on unchanged.
  try {
    return std::forward<F>(operation)();
  } catch (const NotFoundError& error) {
    throw HttpError(422, error.what());
  } catch (const ValidationError& error) {
    throw HttpError(422, error.what());
  }
}

// An absent parameter and an empty one, as in "?scheduled_date=", both mean no date. The callers
// differ in what follows: the group list hands the missing date to the store, the today view puts
// in the current day.
std::optional<std::string> optional_date_query(const Request& request, const char* name) {
  const auto raw = request.query_param(name);
  if (!raw || raw->empty()) return std::nullopt;
  return schemas::parse_date_parameter(schemas::ParameterSource::query, name, *raw);
}

// After the queue changed: the worker is started only by a console that runs one.
nlohmann::ordered_json queued_answer(ConsoleContext& context, nlohmann::ordered_json group) {
  // The flag is tested first, so a console without a worker does not call ensure_running and
  // reports false. The queue change is already stored by now and stands whatever the result.
  const bool started = context.start_worker() && context.worker_controller().ensure_running();
  return {{"task_group", std::move(group)},
          {"worker_started", started},
          {"profile_readiness", context.repo().doubao_profiles().get_profile_readiness()}};
}

using GroupAction = nlohmann::ordered_json (TaskGroupFamily::*)(std::string_view) const;
using JobAction = nlohmann::ordered_json (GenerationJobFamily::*)(std::string_view) const;

// The member pointer lets one handler body serve several actions. The pointer and the flag are
// captured by value because these parameters are gone when a request arrives; rest is turned into
// the path at once and is not captured.
void register_group_action(Routes& routes, ConsoleContext& context, const char* rest, GroupAction action,
                           bool starts_worker = false) {
  routes.post(group_path(rest), [&context, action, starts_worker](const Request& request, Response& response) {
    const TaskGroupFamily groups = context.repo().task_groups();
    auto group = map_both_to_invalid([&] { return (groups.*action)(request.path_param("group_id")); });
    // The two kinds of action answer in different shapes: a starting action wraps the result under
    // "task_group" beside the worker fields, the others send it as the whole body. The move takes
    // place in the chosen branch alone.
    response.json(starts_worker ? queued_answer(context, std::move(group)) : group);
  });
}

// The job counterpart of register_group_action, with the same capture rules and error mapping.
void register_job_action(Routes& routes, ConsoleContext& context, const char* rest, JobAction action,
                         bool starts_worker = false) {
  routes.post(job_path(rest), [&context, action, starts_worker](const Request& request, Response& response) {
    const GenerationJobFamily jobs = context.repo().generation_jobs();
    auto group = map_both_to_invalid([&] { return (jobs.*action)(request.path_param("job_id")); });
    // Run-now shares the envelope of the queue action, so a client can read both answers alike.
    response.json(starts_worker ? queued_answer(context, std::move(group)) : group);
  });
}

constexpr const char* MESSAGE_NOTHING_QUEUED = "当前没有已入队的视频生成任务，无需启动 Worker";
constexpr const char* MESSAGE_NO_AVAILABLE_PROFILE = "当前没有可用的豆包账号，请先完成登录、验证或额度处理";

// The family object is built for the call, and callers that need the state after a change call
// this again instead of reusing an earlier result.
nlohmann::ordered_json execution_center(ConsoleContext& context, bool include_events = true) {
  return ExecutionCenterFamily(context.repo().shared_context()).get_execution_center(include_events);
}

// Resuming clears a recorded manual pause and a blocker; without anything queued only a pause is
// worth clearing, and without an available profile the worker would have nothing to do.
nlohmann::ordered_json resume_worker(ConsoleContext& context) {
  // Both decisions below rest on this one reading; the answers take a new one.
  const auto center = execution_center(context);
  auto& controller = context.worker_controller();
  // A missing count is taken as 0, so it leads to the same branch as an empty queue.
  if (center["job_counts"].value("queued", 0) == 0) {
    // With an empty queue and no recorded pause the request ends here as 422, before the
    // controller is touched.
    if (!center["worker"].value("manual_pause_requested", false)) throw HttpError(422, MESSAGE_NOTHING_QUEUED);
    controller.resume(true, false, true);
    // worker_started is false by design: the pause was cleared, but nothing is queued for a worker
    // to run.
    return {{"worker_started", false}, {"execution_center", execution_center(context)}};
  }
  // Checked before resume, so a refusal leaves a recorded pause in place. With 3 jobs queued and 0
  // profiles available the answer is 422 and no worker is started.
  if (center["profile_readiness"].value("available_profiles", 0) == 0) throw HttpError(422, MESSAGE_NO_AVAILABLE_PROFILE);
  // Comes before ensure_running, so that a worker started next does not meet the pause or blocker
  // still recorded.
  controller.resume(true, false, true);
  const bool started = context.start_worker() && controller.ensure_running();
  return {{"worker_started", started}, {"execution_center", execution_center(context)}};
}

nlohmann::ordered_json resume_schedule(ConsoleContext& context) {
  const ScheduleResume resumed = QueueUpkeepFamily(context.repo().shared_context()).resume_schedule_now();
  // rest_until is set when a rest was ended. The message and the heartbeat depend on it, while
  // cleared_profiles is returned either way.
  if (resumed.rest_until) {
    std::string detail = "已立即恢复调度：结束原定 " + *resumed.rest_until + " 前的休息";
    // With a rest ended and 2 profiles cleared, the text names both; with 0 cleared it stops after
    // the rest.
    if (resumed.cleared_profiles > 0)
      detail += "，并解除 " + std::to_string(resumed.cleared_profiles) + " 个账号的验证码冷却";
    // Recorded before the execution centre is read for the answer, so that reading is taken after
    // the new detail was stored. Without a rest to end, the worker's record is left alone.
    WorkerRuntimeFamily(context.repo().shared_context()).heartbeat_worker(WORKER_STATUS_IDLE, detail);
  }
  // An unset time is sent as an explicit null, so the key is present in both cases. Both branches
  // are built as JSON because the conditional needs a common type.
  return {{"rest_until", resumed.rest_until ? nlohmann::ordered_json(*resumed.rest_until) : nlohmann::ordered_json()},
          {"cleared_profiles", resumed.cleared_profiles},
          {"execution_center", execution_center(context)}};
}

void register_execution_center_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/execution-center", [&context](const Request&, Response& response) {
    response.json(execution_center(context));
  });
  routes.get("/api/execution-center/live", [&context](const Request&, Response& response) {
    // The same view with the events left out.
    response.json(execution_center(context, false));
  });
  routes.post("/api/execution-center/worker/resume", [&context](const Request&, Response& response) {
    response.json(resume_worker(context));
  });
  routes.post("/api/execution-center/worker/pause", [&context](const Request&, Response& response) {
    // The pause is requested first and the centre read afterwards; the returned flag tells the
    // client whether a worker was running at that moment.
    const bool running = context.worker_controller().request_manual_pause_after_current_job();
    response.json(
        nlohmann::ordered_json{{"pause_requested_while_running", running}, {"execution_center", execution_center(context)}});
  });
  routes.post("/api/execution-center/worker/resume-schedule", [&context](const Request&, Response& response) {
    response.json(resume_schedule(context));
  });
}

void register_task_group_routes(Routes& routes, ConsoleContext& context) {
  routes.post("/api/task-groups", [&context](const Request& request, Response& response) {
    const auto create = schemas::parse_TaskGroupCreate(request.body);
    // The wrapper spans both steps, so an error of the script request is translated like one of
    // the creation. With scripts requested, the answer is the group that request_group_scripts
    // returns, not the one first created.
    response.json(map_store_errors([&] {
      auto group = context.repo().task_groups().create_task_group(create);
      // Requested after the group's own unit committed, so the runner finds every job it plans.
      if (create.generate_scripts) group = request_group_scripts(context, group.at("id").get<std::string>());
      return group;
    }), 201);
  });
  routes.get("/api/task-groups", [&context](const Request& request, Response& response) {
    response.json(context.repo().task_groups().list_task_groups(optional_date_query(request, "scheduled_date")));
  });
  // Before the group's own path, which would take "page" for a group id.
  routes.get("/api/task-groups/page", [&context](const Request& request, Response& response) {
    // A number beyond int is clamped by int_query: 3000000000 reaches the store as 2147483647.
    const int page = int_query(request, "page", PAGE_DEFAULT);
    const int page_size = int_query(request, "page_size", PAGE_SIZE_DEFAULT);
    // A page has no single record to miss, so the store's validation error is the one translated
    // here.
    response.json(map_invalid([&] { return context.repo().task_groups().list_task_groups_page(page, page_size); }));
  });
  routes.get(GROUP_PATH, [&context](const Request& request, Response& response) {
    response.json(map_not_found([&] { return context.repo().task_groups().get_task_group(request.path_param("group_id")); }));
  });
  routes.put(GROUP_PATH, [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_TaskGroupUpdate(request.body);
    response.json(map_store_errors([&] {
      const std::string group_id = request.path_param("group_id");
      auto group = context.repo().task_groups().update_task_group(group_id, update);
      // The store's answer tells whether the update replaced the scripts; a missing flag counts as
      // no, and the updated group is then returned as it is.
      if (group.value("scripts_regenerated", false)) {
        request_group_scripts(context, group_id);
        // Read again because the group in hand dates from before the script request.
        group = context.repo().task_groups().get_task_group(group_id);
        // The fresh reading replaced the object that carried the flag, so it is set again for the
        // client.
        group["scripts_regenerated"] = true;
      }
      return group;
    }));
  });
  routes.put(group_path("/schedule"), [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_TaskGroupScheduleUpdate(request.body);
    response.json(map_store_errors(
        [&] { return context.repo().task_groups().reschedule_task_group(request.path_param("group_id"), update); }));
  });
  routes.del(GROUP_PATH, [&context](const Request& request, Response& response) {
    map_store_errors([&] { context.repo().task_groups().delete_task_group(request.path_param("group_id")); });
    response.no_content();
  });
  routes.get("/api/today", [&context](const Request& request, Response& response) {
    // Without a date the day comes from the repository's own context, so the route does not
    // consult a clock of its own.
    const std::string date = optional_date_query(request, "scheduled_date").value_or(context.repo().context().today());
    const bool summary = bool_query(request, "summary", false);
    // Runs before the lists are read, so changes it makes show in this answer. The query is parsed
    // first, and a bad date ends the request before this step.
    settle_recovery_downloads(context);
    const TaskGroupFamily groups = context.repo().task_groups();
    response.json(summary ? groups.list_today_summaries(date) : groups.list_today(date));
  });
  // Of the four group actions this one adds work for the worker, hence the flag; the other three
  // keep the default and answer with the bare group.
  register_group_action(routes, context, "/queue", &TaskGroupFamily::queue_task_group, true);
  register_group_action(routes, context, "/dequeue", &TaskGroupFamily::dequeue_task_group);
  register_group_action(routes, context, "/restore-filled", &TaskGroupFamily::restore_filled_task_group);
  register_group_action(routes, context, "/restore-failed", &TaskGroupFamily::restore_failed_task_group);
}

void register_generation_job_routes(Routes& routes, ConsoleContext& context) {
  // Asking for a job now starts the worker as queueing does; resetting to draft does not.
  register_job_action(routes, context, "/run-now", &GenerationJobFamily::request_job_now, true);
  register_job_action(routes, context, "/reset-to-draft", &GenerationJobFamily::reset_generation_job_to_draft);
  routes.get(job_path("/prompt"), [&context](const Request& request, Response& response) {
    response.json(map_not_found([&] { return context.repo().generation_jobs().get_job_prompt(request.path_param("job_id")); }));
  });
  routes.put(job_path("/creative-brief"), [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_GenerationJobCreativeUpdate(request.body);
    response.json(map_store_errors(
        [&] { return context.repo().generation_jobs().update_job_creative_brief(request.path_param("job_id"), update); }));
  });
  // This route and the saved-card one below differ in their body parser and store operation, so a
  // body meant for one should not be sent to the other.
  routes.put(job_path("/creative-card"), [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_GenerationJobCreativeCardUpdate(request.body);
    response.json(map_store_errors(
        [&] { return context.repo().generation_jobs().apply_job_creative_card(request.path_param("job_id"), update); }));
  });
  routes.put(job_path("/saved-creative-card"), [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_GenerationJobSavedCreativeCardUpdate(request.body);
    response.json(map_store_errors([&] {
      return context.repo().generation_jobs().apply_job_saved_creative_card(request.path_param("job_id"), update);
    }));
  });
  routes.get(job_path("/script"), [&context](const Request& request, Response& response) {
    response.json(map_not_found([&] { return context.repo().generation_jobs().get_job_script(request.path_param("job_id")); }));
  });
}

}  // namespace

void register_generation_summary_route(Routes& routes, ConsoleContext& context) {
  routes.get("/api/generation-summary", [&context](const Request& request, Response& response) {
    // Without "days" the summary covers 14. The call has no error wrapper, so a store error
    // travels on untranslated.
    response.json(context.repo().video_assets().get_generation_summary(int_query(request, "days", SUMMARY_DEFAULT_DAYS)));
  });
}

void register_generation_routes(Routes& routes, ConsoleContext& context) {
  register_execution_center_routes(routes, context);
  register_task_group_routes(routes, context);
  register_generation_job_routes(routes, context);
}

}  // namespace korv::console
