// Recovery downloads of a generation job: the launch, the status read (which settles an ended
// child) and the stop, which only the console's own machine may ask for.
#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/lan_guard.h"
#include "console/recovery_downloads.h"
#include "console/routes/route_families.h"

namespace korv::console {

namespace {

constexpr const char* RECOVERY_PATH = "/api/generation-jobs/{job_id}/recovery-download";
constexpr const char* MESSAGE_STOP_HOST_ONLY = "仅本机控制台可以停止补下载";

}  // namespace

void register_recovery_download_routes(Routes& routes, ConsoleContext& context) {
  routes.post(RECOVERY_PATH, [&context](const Request& request, Response& response) {
    response.json(launch_recovery_download(context, request.path_param("job_id")), 202);
  });
  routes.get(RECOVERY_PATH, [&context](const Request& request, Response& response) {
    response.json(read_recovery_download(context, request.path_param("job_id")));
  });
  routes.post(std::string(RECOVERY_PATH) + "/stop", [&context](const Request& request, Response& response) {
    if (!is_loopback_client(request.peer_address)) throw HttpError(403, MESSAGE_STOP_HOST_ONLY);
    response.json(stop_recovery_download(context, request.path_param("job_id")));
  });
}

}  // namespace korv::console
