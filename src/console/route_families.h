#pragma once
// The route families of the console, each registered by one function of its routes file, in the
// order the application registers them (app.cpp, `route_families`).
namespace korv::console {

class Routes;
class ConsoleContext;

// routes_system.cpp
void register_health_route(Routes& routes, ConsoleContext& context);
void register_lan_access_routes(Routes& routes, ConsoleContext& context);
void register_application_routes(Routes& routes, ConsoleContext& context);

}  // namespace korv::console
