#pragma once
// The console's HTTP application: `create_app` builds the object graph, installs the request
// check, registers every route family and the page files, and `serve` runs the lifespan
// (start-up recovery, supervisor loops, the server, the ordered shutdown).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/http_server.h"

namespace korv::console {

// The HTTP server's I/O threads (every connection's reading and writing) and its handler pool
// (request checks that need the store, and routes). Idle keep-alive connections hold no thread.
inline constexpr int HTTP_IO_THREADS = 2;
inline constexpr int HTTP_HANDLER_THREADS = 16;
// A connection silent this long between requests is closed.
inline constexpr int HTTP_KEEP_ALIVE_SECONDS = 5;
// Bodies read whole before their route runs: JSON and other small bodies, and forms such as a
// product image upload. Streamed uploads have their own limits, enforced as they are written.
inline constexpr std::size_t JSON_BODY_MAX_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t FORM_BODY_MAX_BYTES = std::size_t{20} << 20;

struct AppOptions {
  // Absent: the data root and the resource root of this installation; given: that one folder
  // serves as both.
  std::optional<std::filesystem::path> root;
  bool start_worker = true;
  // Absent: read from the `lan_access_enabled` setting.
  std::optional<bool> lan_bound;
  // A worker recorded by an earlier console is stopped and replaced by this console's own.
  bool exclusive_worker_handoff = false;
  // What a restore or a move stops and starts again; empty worker members are the worker
  // controller's calls, empty script-runner members do nothing.
  MaintenanceParticipants maintenance_participants;
  // Changes the worker controller's options before it is built.
  std::function<void(generation::WorkerControllerOptions&)> adjust_worker_controller;
  // Further routes, registered after the route families and before the page files.
  std::function<void(Routes&, ConsoleContext&)> extra_routes;
  // The HTTP server's time-outs and threads; absent: the console's own (the constants above).
  std::optional<ServerLimits> http_limits;
  // The program a publication run starts (empty: this one) and what its environment adds.
  std::filesystem::path publication_executable{};
  std::map<std::string, std::string> publication_environment{};
  // False: the publication scheduler's loop does nothing (the routes still start runs).
  bool run_publication_scheduler = true;
  // False: the script runner is never started.
  bool run_script_runner = true;
};

class ConsoleApp {
 public:
  ~ConsoleApp();
  ConsoleApp(const ConsoleApp&) = delete;
  ConsoleApp& operator=(const ConsoleApp&) = delete;

  ConsoleContext& context();

  // Binds the listening socket (IPv4 only for "0.0.0.0"); port 0 takes a free one. False when
  // the address cannot be bound.
  bool bind(const std::string& host, int port);
  // The bound port, or 0 before `bind`.
  int port() const;

  // Runs the start-up recovery, starts the loops, serves until the exit flag is set, then runs
  // the ordered shutdown. False when a start-up step failed (nothing was served) or the socket
  // was never bound.
  bool serve();
  // Sets the exit flag: the server stops accepting, finishes the requests in progress, and
  // `serve` returns after the shutdown. Safe from any thread, also before `serve`.
  void request_shutdown();
  bool exit_requested() const;

 private:
  friend std::unique_ptr<ConsoleApp> create_app(AppOptions options);
  struct Impl;
  explicit ConsoleApp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<ConsoleApp> create_app(AppOptions options = {});

}  // namespace korv::console
