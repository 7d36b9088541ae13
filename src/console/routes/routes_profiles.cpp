// Doubao-profile routes: registration by hand and through the login wizard, edits, the enable
// switch, deletion, the login, Doubao and extension-install windows, the two confirmations and
// the sync with the folders on disk.
#include <nlohmann/json.hpp>

#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/profile_login.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "console/routes/query_params.h"
#include "store/profiles/managed_extension.h"
#include "store/repository.h"
#include "store/profiles/repository_doubao_profiles.h"
#include "store/requests/catalogue_requests.h"

namespace korv::console {

namespace {

// Registers the Doubao-profile routes in two groups, one for the stored records and one for the
// browser windows and confirmations. A window route first reads or creates the profile, then
// launches through open_window, and answers after the launch returned without an error. The
// profile in such an answer is the one read before the launch, so changes made by the launch do
// not show in it. A launch failure is thrown as an HTTP error and the success answer is not sent.
constexpr const char* kDoubaoWindowFailed = "无法打开豆包：";
constexpr const char* kStoreWindowFailed = "无法打开扩展商店安装窗口：";
constexpr const char* kNoLoginNeeded = "该 Profile 当前无需重新登录。";

// Shared by the window routes that take an id: a missing profile becomes 404 here, before a window
// is launched.
nlohmann::ordered_json fetch_profile(ConsoleContext& context, const Request& request) {
  return map_not_found([&] { return context.repo().doubao_profiles().get_profile(request.path_param("profile_id")); });
}

void register_record_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/profiles", [&context](const Request&, Response& response) {
    response.json(context.repo().doubao_profiles().list_profiles());
  });
  routes.put("/api/profiles/{profile_id}", [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_ProfileUpdate(request.body);
    response.json(map_store_errors(
        [&] { return context.repo().doubao_profiles().update_profile(request.path_param("profile_id"), update); }));
  });
  routes.put("/api/profiles/{profile_id}/enabled", [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_ProfileEnabledUpdate(request.body);
    // Translates the not-found error alone, unlike the edit above, so a validation error from the
    // switch travels on as an unexpected failure.
    response.json(map_not_found(
        [&] { return context.repo().doubao_profiles().set_profile_enabled(request.path_param("profile_id"), update.enabled); }));
  });
  routes.del("/api/profiles/{profile_id}", [&context](const Request& request, Response& response) {
    const std::string& profile_id = request.path_param("profile_id");
    map_store_errors([&] { context.repo().doubao_profiles().delete_profile(profile_id); });
    // Built from the id in the path, because the record itself is gone by now.
    response.json(nlohmann::ordered_json{{"deleted_id", profile_id}});
  });
  // A repeated name or folder is refused by the table itself; the operator sees that as 422 too.
  routes.post("/api/profiles", [&context](const Request& request, Response& response) {
    const auto profile = schemas::parse_ProfileCreate(request.body);
    // The wrapper turns whatever standard exception the store raises into 422, a table's refusal
    // included. Parsing stays outside it, so a malformed body keeps its field list instead of
    // being reduced to one message.
    response.json(map_all_errors_to_invalid([&] { return context.repo().doubao_profiles().create_profile(profile); }), 201);
  });
}

void register_window_routes(Routes& routes, ConsoleContext& context) {
  routes.post("/api/profiles/wizard", [&context](const Request& request, Response& response) {
    const auto wizard = schemas::parse_ProfileWizardCreate(request.body);
    // A window that fails to open leaves the new profile as created.
    const auto profile = map_invalid([&] { return context.repo().doubao_profiles().create_profile_login_wizard(wizard); });
    // Runs after the profile was stored and outside map_invalid: a refusal by the launcher is 422,
    // another failure is 500 with the prefix, and in both cases the 201 below is not sent.
    open_window(MESSAGE_LOGIN_WINDOW_FAILED, [&] { launch_profile_login(context, profile); });
    response.json(nlohmann::ordered_json{{"profile", profile}, {"login_window_started", true}}, 201);
  });
  routes.post("/api/profiles/{profile_id}/login", [&context](const Request& request, Response& response) {
    const auto profile = fetch_profile(context, request);
    // A profile without a status reads as an empty string and is refused below like one that is
    // "available".
    const std::string status = profile.value("status", "");
    // Two states admit a new login; the check precedes the launch, so a refusal opens no window.
    if (status != "attention" && status != "login_pending") raise_http(422, kNoLoginNeeded);
    open_window(MESSAGE_LOGIN_WINDOW_FAILED, [&] { launch_profile_login(context, profile); });
    response.json(nlohmann::ordered_json{{"profile", profile}, {"login_window_started", true}});
  });
  routes.post("/api/profiles/{profile_id}/open-doubao", [&context](const Request& request, Response& response) {
    const auto profile = fetch_profile(context, request);
    // Uses the same launcher as the login route but without its status check, so an "available"
    // profile can be opened too. The failure prefix and the answer's key are what set the two
    // apart for the client.
    open_window(kDoubaoWindowFailed, [&] { launch_profile_login(context, profile); });
    response.json(nlohmann::ordered_json{{"profile", profile}, {"browser_started", true}});
  });
  routes.post("/api/profiles/{profile_id}/confirm-login", [&context](const Request& request, Response& response) {
    // Confirming changes the stored record through the repository and opens no window.
    response.json(map_store_errors([&] { return context.repo().doubao_profiles().confirm_profile_login(request.path_param("profile_id")); }));
  });
  routes.post("/api/profiles/{profile_id}/confirm-extension", [&context](const Request& request, Response& response) {
    response.json(
        map_store_errors([&] { return context.repo().doubao_profiles().confirm_profile_extension(request.path_param("profile_id")); }));
  });
  routes.post("/api/profiles/{profile_id}/doubao-extension/install", [&context](const Request& request, Response& response) {
    const auto profile = fetch_profile(context, request);
    open_window(kStoreWindowFailed, [&] { launch_doubao_extension_install(context, profile); });
    // The extension's address is looked up after the window opened and outside open_window, so an
    // error of that lookup does not carry the window's failure message.
    response.json(nlohmann::ordered_json{{"profile", profile},
                                         {"store_opened", true},
                                         {"extension_url", approved_extension(context.resource_root()).store_url}});
  });
  routes.post("/api/profiles/sync", [&context](const Request&, Response& response) {
    // Takes no body and no id, and has no error wrapper: a failure of the sync travels on
    // untranslated.
    response.json(context.repo().doubao_profiles().sync_local_profiles());
  });
}

}  // namespace

// Both groups capture the same context by reference, so it must live as long as the routes do.
void register_profile_routes(Routes& routes, ConsoleContext& context) {
  register_record_routes(routes, context);
  register_window_routes(routes, context);
}

}  // namespace korv::console
