// Settings routes: the settings record and its update, and the script-generator test.
#include <nlohmann/json.hpp>

#include "cloud/script_generator_choice.h"
#include "console/context.h"
#include "console/http.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"
#include "store/requests/cloud_requests.h"
#include "store/requests/console_requests.h"

namespace korv::console {

void register_settings_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/settings", [&context](const Request&, Response& response) {
    response.json(context.repo().settings().get_settings());
  });
  routes.put("/api/settings", [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_SettingsUpdate(request.body);
    response.json(map_store_errors([&] { return context.repo().settings().update_settings(update); }));
  });
}

// One real provider call on the product's images.
void register_script_generator_test_route(Routes& routes, ConsoleContext& context) {
  routes.post("/api/settings/script-generator/test", [&context](const Request& request, Response& response) {
    const auto payload = schemas::parse_ScriptGeneratorTestCreate(request.body);
    response.json(map_script_generator_errors([&] { return cloud::test_script_generator(context.repo(), payload); }));
  });
}

}  // namespace korv::console
