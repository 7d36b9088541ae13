// Publication-task routes: the list, creation under a video asset, the edit, and the operator's
// actions. Creation and edits of scheduled tasks pass the feature switches and the future-time
// check first; "today" and every plan comparison are on the desktop clock of the store's clock.
#include <nlohmann/json.hpp>

#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "console/routes/publication_switches.h"
#include "console/routes/query_params.h"
#include "publication/publication_clock.h"
#include "publication/store/repository_publication_tasks.h"
#include "store/reference/markets.h"
#include "store/repository.h"
#include "store/requests/publication_requests.h"
#include "store/settings/repository_settings.h"

namespace korv::console {

namespace {

constexpr const char* TASK_PATH = "/api/publication-tasks/{task_id}";
constexpr int TASK_EVENTS_LIMIT = 20;

// path("/cancel") gives "/api/publication-tasks/{task_id}/cancel"; the {task_id} part is what the
// handlers read with path_param.
std::string path(const char* rest) { return std::string(TASK_PATH) + rest; }

PublicationTaskFamily tasks(ConsoleContext& context) { return PublicationTaskFamily(context.repo().shared_context()); }

// A scheduled plan: the switch, then a plan more than 2 minutes ahead on the desktop clock.
void require_schedulable(ConsoleContext& context, const std::string& date, const std::string& time) {
  // The switch is asked first, so with scheduling off the operator is told that and not that the
  // time is too early.
  require_scheduled_publication(context);
  map_invalid([&] { publication::require_future_local_publication_time(date, time, context.repo().context().now()); });
}

// An action answered with the task record, mapping both store errors.
void register_action(Routes& routes, ConsoleContext& context, const char* rest,
                     nlohmann::ordered_json (PublicationTaskFamily::*action)(std::string_view) const,
                     bool needs_publishing = false) {
  // rest is used only while registering, whereas action and needs_publishing are copied into the
  // handler, which runs later. The context is held by reference and must outlive the routes.
  routes.post(path(rest), [&context, action, needs_publishing](const Request& request, Response& response) {
    if (needs_publishing) require_publishing(context);
    const PublicationTaskFamily family = tasks(context);
    // Calls through the member pointer, so actions that take only a task ID and return its record
    // share this one handler.
    response.json(map_store_errors([&] { return (family.*action)(request.path_param("task_id")); }));
  });
}

void register_record_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/publication-tasks", [&context](const Request& request, Response& response) {
    const std::string asset_id = text_query(request, "asset_id");
    std::string date = text_query(request, "scheduled_date");
    // An absent date stays empty and goes to the store as such; a given one is checked and
    // replaced by the parser's result.
    if (!date.empty()) date = schemas::parse_date_parameter(schemas::ParameterSource::query, "scheduled_date", date);
    response.json(tasks(context).list_publication_tasks(asset_id, date));
  });
  routes.post("/api/video-assets/{asset_id}/publication-tasks", [&context](const Request& request, Response& response) {
    require_publishing(context);
    // The parse comes before the schedule check because the mode, date and time are read from it;
    // the store is reached only when both have passed.
    const auto create =
        schemas::parse_PublicationTaskCreate(request.body, markets::format_desktop_date(context.repo().context().now()));
    if (create.publish_mode == "scheduled_publish") require_schedulable(context, create.scheduled_date, create.scheduled_time);
    response.json(map_store_errors([&] { return tasks(context).create_publication_task(request.path_param("asset_id"), create); }),
                  201);
  });
  // The publishing switch is not consulted: a manual task stays editable with publishing off.
  routes.put(TASK_PATH, [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_PublicationTaskUpdate(request.body);
    const PublicationTaskFamily family = tasks(context);
    // A partial edit is judged against the stored record, so it is read first; an unknown task is
    // refused here, before any plan check.
    const auto stored = map_not_found([&] { return family.get_publication_task(request.path_param("task_id")); });
    // The mode the task will have after the edit. A body without publish_mode on a task stored as
    // "scheduled_publish" still goes through the schedule check.
    const std::string mode = update.publish_mode ? *update.publish_mode : stored.value("publish_mode", "");
    // The date is taken from the body, but a missing time falls back to the stored one: a new date
    // alone on a task planned for 18:30 is checked as that date at 18:30.
    if (mode == "scheduled_publish")
      require_schedulable(context, update.scheduled_date,
                          update.scheduled_time ? *update.scheduled_time : stored.value("scheduled_time", ""));
    response.json(map_store_errors([&] { return family.update_publication_task(request.path_param("task_id"), update); }));
  });
  routes.get(path("/events"), [&context](const Request& request, Response& response) {
    response.json(map_not_found(
        [&] { return tasks(context).list_publication_task_events(request.path_param("task_id"), TASK_EVENTS_LIMIT); }));
  });
}

void register_action_routes(Routes& routes, ConsoleContext& context) {
  routes.post(path("/confirm"), [&context](const Request& request, Response& response) {
    // Parsed before the store call, so a malformed body leaves the task unchanged.
    const auto confirm = schemas::parse_PublicationTaskConfirm(request.body);
    response.json(map_store_errors([&] { return tasks(context).confirm_publication_task(request.path_param("task_id"), confirm); }));
  });
  routes.post(path("/cancel"), [&context](const Request& request, Response& response) {
    const auto cancel = schemas::parse_PublicationTaskCancel(request.body);
    response.json(
        map_store_errors([&] { return tasks(context).cancel_publication_task(request.path_param("task_id"), cancel.reason); }));
  });
  // The request body is not read for these four. Reset, confirm-not-published and recover do not
  // ask for the publishing switch; only direct-publish passes true and so meets it first.
  register_action(routes, context, "/reset", &PublicationTaskFamily::reset_publication_task);
  register_action(routes, context, "/direct-publish", &PublicationTaskFamily::convert_failed_quality_task_to_direct, true);
  register_action(routes, context, "/confirm-not-published", &PublicationTaskFamily::confirm_publication_task_not_published);
  register_action(routes, context, "/recover", &PublicationTaskFamily::recover_publication_task);
  // Deleting and revoking are single guarded statements: a missing task is their own 422.
  routes.del(TASK_PATH, [&context](const Request& request, Response& response) {
    // An error thrown here skips no_content, so an empty answer means the delete went through.
    map_invalid([&] { tasks(context).delete_publication_task(request.path_param("task_id")); });
    response.no_content();
  });
  routes.post(path("/revoke"), [&context](const Request& request, Response& response) {
    response.json(map_invalid([&] { return tasks(context).revoke_publication_task_confirmation(request.path_param("task_id")); }));
  });
}

}  // namespace

// Both helpers only add handlers; the store is not touched until a request arrives.
void register_publication_task_routes(Routes& routes, ConsoleContext& context) {
  register_record_routes(routes, context);
  register_action_routes(routes, context);
}

}  // namespace korv::console
