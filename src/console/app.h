#pragma once
// The console's HTTP application: `create_app` builds the object graph, installs the request
// check, registers every route family and the page files, and `serve` runs the lifespan
// (start-up recovery, supervisor loops, the server, the ordered shutdown).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "console/context.h"
#include "console/http.h"

namespace korv::console {

// Connection threads of the server. A browser keeps up to six keep-alive connections per
// console address, each holding one thread while it idles; two open console tabs (in two
// browsers) and the readiness probe must still leave threads free for new requests.
inline constexpr int HTTP_CONNECTION_THREADS = 32;
inline constexpr int HTTP_KEEP_ALIVE_SECONDS = 5;

struct AppOptions {
  // Absent: the data root and the resource root of this installation; given: that one folder
  // serves as both.
  std::optional<std::filesystem::path> root;
  bool start_worker = true;
  // Absent: read from the `lan_access_enabled` setting.
  std::optional<bool> lan_bound;
  // A worker recorded by an earlier console is stopped and replaced by this console's own.
  bool exclusive_worker_handoff = false;
  // Further routes, registered after the route families and before the page files.
  std::function<void(Routes&, ConsoleContext&)> extra_routes;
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
