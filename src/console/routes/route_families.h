#pragma once
// The route families of the console, each registered by one function of its routes file, in the
// order the application registers them (app.cpp, `route_families`).
#include <nlohmann/json.hpp>

#include <string>

namespace korv::console {

class Routes;
class ConsoleContext;

// routes_system.cpp
void register_health_route(Routes& routes, ConsoleContext& context);
void register_lan_access_routes(Routes& routes, ConsoleContext& context);
void register_application_routes(Routes& routes, ConsoleContext& context);

// routes_account.cpp: member account, partner and wallet; update check and changelog; news,
// help and feedback
void register_account_routes(Routes& routes, ConsoleContext& context);
void register_update_routes(Routes& routes, ConsoleContext& context);
void register_content_routes(Routes& routes, ConsoleContext& context);

// routes_backups.cpp
void register_backup_routes(Routes& routes, ConsoleContext& context);

// routes_storage.cpp: storage summary and clean-up; the data-location summary and move
void register_storage_routes(Routes& routes, ConsoleContext& context);
void register_data_location_routes(Routes& routes, ConsoleContext& context);

// routes_settings.cpp
void register_settings_routes(Routes& routes, ConsoleContext& context);
void register_script_generator_test_route(Routes& routes, ConsoleContext& context);
// routes_catalogue.cpp: creative cards, products and product images
void register_catalogue_routes(Routes& routes, ConsoleContext& context);
// routes_profiles.cpp: Doubao profiles and the profile sync
void register_profile_routes(Routes& routes, ConsoleContext& context);
// routes_seller_centre.cpp: seller-centre profiles and their windows, shops, publish accounts,
// listing mappings, markets
void register_seller_centre_routes(Routes& routes, ConsoleContext& context);
// routes_publication_tasks.cpp: publication tasks, their creation under a video asset included
void register_publication_task_routes(Routes& routes, ConsoleContext& context);
// routes_publication_batches.cpp: batch preview, creation, list and resume; paused publish
// accounts and their resume
void register_publication_batch_routes(Routes& routes, ConsoleContext& context);
// routes_publication_scheduler.cpp: publication summary, the scheduler's status, pause and
// resume; the runs a task starts (prepare, check-quality)
void register_publication_scheduler_routes(Routes& routes, ConsoleContext& context);
void register_publication_run_routes(Routes& routes, ConsoleContext& context);
// routes_video_library.cpp
void register_video_library_routes(Routes& routes, ConsoleContext& context);
// routes_scripts.cpp: a task group's scripts and one job's script (202, then the runner or the
// work after the answer writes them). `request_group_scripts` serves the task-group create and
// update routes too, after their own unit committed: it stores the run and wakes the runner.
void register_script_routes(Routes& routes, ConsoleContext& context);
nlohmann::ordered_json request_group_scripts(ConsoleContext& context, const std::string& group_id);
// routes_download_tests.cpp: the extension download test's launcher and status, then the
// recovery downloads of routes_recovery_downloads.cpp (launch, status read, host-only stop)
void register_download_test_routes(Routes& routes, ConsoleContext& context);
void register_recovery_download_routes(Routes& routes, ConsoleContext& context);
// routes_generation.cpp: the generation summary; the execution centre, task groups, today and the
// generation-job actions
void register_generation_summary_route(Routes& routes, ConsoleContext& context);
void register_generation_routes(Routes& routes, ConsoleContext& context);

}  // namespace korv::console
