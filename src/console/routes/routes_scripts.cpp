/*
 * Takes requests for script generation and answers 202 before the scripts exist. A task group's
 * request is stored and the script runner is woken to work on it; a single job's request is stored
 * and then generated by a hook set on the response. Both go through a batch family built per call.
 */
#include <string>

#include "cloud/script_generation_runner.h"
#include "cloud/script_generator_choice.h"
#include "cloud/store/repository_script_batches.h"
#include "console/context.h"
#include "console/http.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "store/repository.h"

namespace korv::console {

namespace {

ScriptBatchFamily script_queue(const ConsoleContext& context) {
  // The lambda holds its own copy of the repository, so it does not depend on this call's locals.
  return ScriptBatchFamily(context.repo().shared_context(), [repo = context.repo()] {
    return cloud::script_generator_for_current_settings(repo);
  });
}

}  // namespace

nlohmann::ordered_json request_group_scripts(ConsoleContext& context, const std::string& group_id) {
  auto group = script_queue(context).request_task_group_script_generation(group_id);
  // After the commit: a restart between the two loses nothing, the runner finds the run itself.
  context.script_runner().wake();
  return group;
}

void register_script_routes(Routes& routes, ConsoleContext& context) {
  routes.post("/api/task-groups/{group_id}/scripts", [&context](const Request& request, Response& response) {
    response.json(map_store_errors([&] { return request_group_scripts(context, request.path_param("group_id")); }), 202);
  });
  routes.post("/api/generation-jobs/{job_id}/script", [&context](const Request& request, Response& response) {
    const std::string job_id = request.path_param("job_id");
    response.json(map_store_errors([&] { return script_queue(context).request_job_script(job_id); }), 202);
    // Set only once the request is accepted; the hook owns its copy of job_id because it outlives
    // this handler.
    response.after_answer = [&context, job_id] { script_queue(context).generate_job_script(job_id); };
  });
}

}  // namespace korv::console
