#include "console/app.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "console/byte_ranges.h"
#include "console/http_transport.h"
#include "console/lan_guard.h"
#include "console/page_files.h"
#include "console/routes/route_families.h"
#include "console/startup_recovery.h"
#include "console/supervisor.h"
#include "console/upload_stream.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"
#include "store/runtime/runtime_paths.h"
#include "store/requests/request_models.h"
#include "platform/log.h"

namespace korv::console {

namespace {

using RegisterFamily = void (*)(Routes&, ConsoleContext&);

struct RouteFamily {
  const char* name;
  RegisterFamily register_routes;  // nullptr: the family is not in this build yet
};

// Registration order. Routes are matched in this order, so within a family a fixed path goes
// before a parameter path that could match the same request; the page files come last.
constexpr RouteFamily route_families[] = {
    {"health", register_health_route},
    {"member account, partner and wallet (/api/account/)", nullptr},
    {"update check, changelog and install (/api/update/)", nullptr},
    {"news, help and feedback", nullptr},
    {"LAN access login and logout", register_lan_access_routes},
    {"application exit and console notifications", register_application_routes},
    {"backups (/api/backups)", nullptr},
    {"storage summary and clean-up (/api/storage/)", nullptr},
    {"data location (/api/data-location)", nullptr},
    {"settings (/api/settings)", register_settings_routes},
    {"script-generator test (/api/settings/script-generator/test)", nullptr},
    {"creative cards, products, product images", register_catalogue_routes},
    {"Doubao profiles, profile sync", register_profile_routes},
    {"download tests and recovery downloads", nullptr},
    {"publication summary and scheduler", nullptr},
    {"generation summary", nullptr},
    {"seller-centre profiles, shops, publish accounts, listing mappings, markets", register_seller_centre_routes},
    {"publication tasks (/api/publication-tasks, /api/video-assets/{asset_id}/publication-tasks)", nullptr},
    {"publication batches and paused accounts", nullptr},
    {"video library (/api/video-assets)", register_video_library_routes},
    {"execution centre, task groups, today, generation jobs and scripts", nullptr},
};

constexpr const char* kInternalErrorText = "Internal Server Error";

Request to_request(const httplib::Request& in, const std::vector<std::string>& param_names) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  out.body = in.body;
  if (!in.remote_addr.empty()) out.peer_address = in.remote_addr;
  out.headers.assign(in.headers.begin(), in.headers.end());
  out.query.insert(in.params.begin(), in.params.end());
  for (std::size_t i = 0; i < param_names.size() && i + 1 < in.matches.size(); ++i) {
    out.path_params[param_names[i]] = in.matches[i + 1].str();
  }
  for (const auto& [field, part] : in.files) {
    out.files.push_back({part.name.empty() ? field : part.name, part.filename, part.content_type, part.content});
  }
  return out;
}

void write_detail(httplib::Response& res, int status, const std::string& detail) {
  Response answer;
  answer.json(nlohmann::json{{"detail", detail}}, status);
  res.status = status;
  res.set_content(answer.body, answer.content_type);
}

// Runs `after` once the server has written the answer: the library calls a content provider's
// releaser when it is done with the response. The work itself goes to the background pool.
httplib::ContentProviderResourceReleaser after_answer_releaser(ConsoleContext& context, std::function<void()> after) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [&context, after = std::move(after), once](bool) {
    if (!once->exchange(true)) context.run_in_background(after);
  };
}

void write_file(const httplib::Request& in, const Response& answer, httplib::Response& res,
                std::function<void(bool)> releaser) {
  std::error_code error;
  const auto size = std::filesystem::file_size(*answer.file, error);
  auto stream = std::make_shared<std::ifstream>(*answer.file, std::ios::binary);
  if (error || !*stream) {
    write_detail(res, 404, "文件不存在");
    return;
  }
  // Byte ranges (the video player seeks with them) are answered here. The library would cut the
  // answer by the request's ranges once more and answer 200, without checking them against the
  // size, so they are taken from it; the request object is the library's own, not a constant.
  const ByteRange range =
      choose_byte_range(in.has_header("Range") ? std::optional<std::string>(in.get_header_value("Range")) : std::nullopt, size);
  const_cast<httplib::Request&>(in).ranges.clear();
  res.set_header("Accept-Ranges", "bytes");
  if (answer.status == 200 && range.kind == ByteRange::Kind::unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", content_range_header(range, size));
    res.set_content("", answer.content_type);
    return;
  }
  std::uint64_t base = 0;
  std::uint64_t length = size;
  if (answer.status == 200 && range.kind == ByteRange::Kind::partial) {
    base = range.offset;
    length = range.length;
    res.status = 206;
    res.set_header("Content-Range", content_range_header(range, size));
  }
  res.set_content_provider(
      static_cast<std::size_t>(length), answer.content_type,
      [stream, base](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buffer[64 * 1024];
        stream->clear();
        stream->seekg(static_cast<std::streamoff>(base + offset));
        while (length > 0) {
          const std::size_t want = std::min(length, sizeof buffer);
          stream->read(buffer, static_cast<std::streamsize>(want));
          const auto got = static_cast<std::size_t>(stream->gcount());
          if (got == 0) return false;
          if (!sink.write(buffer, got)) return false;
          length -= got;
        }
        return true;
      },
      std::move(releaser));
}

void write_response(ConsoleContext& context, const httplib::Request& in, Response& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  std::function<void(bool)> releaser;
  if (answer.after_answer) releaser = after_answer_releaser(context, std::move(answer.after_answer));
  if (answer.file) {
    write_file(in, answer, res, std::move(releaser));
    return;
  }
  if (!releaser) {
    if (!answer.body.empty() || !answer.content_type.empty()) res.set_content(answer.body, answer.content_type);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(answer.body));
  res.set_content_provider(
      body->size(), answer.content_type.empty() ? "application/octet-stream" : answer.content_type,
      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      },
      std::move(releaser));
}

// The one place where a route's errors become answers: HttpError as {"detail": message}, a
// refused request model as the 422 failure list, and anything else as the plain-text 500.
void run_route(ConsoleContext& context, const RouteHandler& handler, const std::vector<std::string>& names,
               const httplib::Request& in, httplib::Response& res) {
  const Request request = to_request(in, names);
  Response answer;
  try {
    handler(request, answer);
  } catch (const HttpError& error) {
    write_detail(res, error.status(), error.detail());
    return;
  } catch (const schemas::RequestValidationError& error) {
    res.status = 422;
    res.set_content(error.answer_json(), "application/json");
    return;
  } catch (const std::exception& error) {
    platform::log_error("app", in.method + " " + in.path + " failed: " + error.what());
    res.status = 500;
    res.set_content(kInternalErrorText, "text/plain; charset=utf-8");
    return;
  }
  write_response(context, in, answer, res);
}

class HttpRoutes final : public Routes {
 public:
  HttpRoutes(httplib::Server& server, ConsoleContext& context) : server_(server), context_(context) {}

  void get(const std::string& pattern, RouteHandler handler) override { add(&httplib::Server::Get, pattern, std::move(handler)); }
  void post(const std::string& pattern, RouteHandler handler) override { add(&httplib::Server::Post, pattern, std::move(handler)); }
  void put(const std::string& pattern, RouteHandler handler) override { add(&httplib::Server::Put, pattern, std::move(handler)); }
  void patch(const std::string& pattern, RouteHandler handler) override { add(&httplib::Server::Patch, pattern, std::move(handler)); }
  void del(const std::string& pattern, RouteHandler handler) override { add(&httplib::Server::Delete, pattern, std::move(handler)); }

  // The library reads a body before its ordinary routes run, so an upload route is a content-reader
  // route; a request without a body never reaches those and is served by the ordinary form.
  void post_upload(const std::string& pattern, UploadRouteHandler handler) override {
    auto [regex, names] = compile_route_pattern(pattern);
    auto shared = std::make_shared<UploadRouteHandler>(std::move(handler));
    server_.Post(regex, [&context = context_, shared, names](const httplib::Request& in, httplib::Response& res,
                                                             const httplib::ContentReader& content) {
      ServerUploadBody body(in, &content);
      run_route(context, [&](const Request& request, Response& answer) { (*shared)(request, body, answer); }, names, in, res);
      body.skip_rest();
    });
    server_.Post(regex, [&context = context_, shared, names = std::move(names)](const httplib::Request& in, httplib::Response& res) {
      BufferedUploadBody body({});
      run_route(context, [&](const Request& request, Response& answer) { (*shared)(request, body, answer); }, names, in, res);
    });
  }

 private:
  using Method = httplib::Server& (httplib::Server::*)(const std::string&, httplib::Server::Handler);
  void add(Method method, const std::string& pattern, RouteHandler handler) {
    auto [regex, names] = compile_route_pattern(pattern);
    // The lambda outlives this adapter: it holds the context, never the adapter.
    (server_.*method)(regex, [&context = context_, handler = std::move(handler), names = std::move(names)](
                                 const httplib::Request& in, httplib::Response& res) {
      run_route(context, handler, names, in, res);
    });
  }

  httplib::Server& server_;
  ConsoleContext& context_;
};

void register_page_files(httplib::Server& server, ConsoleContext& context) {
  const auto root = page_root(context.resource_root());
  if (!root) return;
  server.Get(".*", [&context, root = *root](const httplib::Request& in, httplib::Response& res) {
    const PageFile page = resolve_page_file(root, in.path);
    Response answer;
    answer.send_file(page.path);
    answer.set_header("Cache-Control", page.cache_control);
    write_response(context, in, answer, res);
  });
}

}  // namespace

struct ConsoleApp::Impl {
  explicit Impl(ContextOptions options) : context(std::move(options)) {}

  ConsoleContext context;
  httplib::Server server;
  std::string machine_name = machine_host_name();
  int bound_port = 0;
  std::atomic<bool> exit_flag{false};
  std::atomic<bool> listening_done{false};
  StopEvent stop_event;
  SupervisorLoops loops;

  void install_transport();
  void shutdown();
};

void ConsoleApp::Impl::install_transport() {
  server.new_task_queue = [] { return new httplib::ThreadPool(HTTP_CONNECTION_THREADS); };
  server.set_tcp_nodelay(true);
  // The library's default socket options add SO_REUSEPORT, which would let a second console
  // bind the same port and take part of the first one's connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_keep_alive_timeout(HTTP_KEEP_ALIVE_SECONDS);
  server.set_keep_alive_max_count(1000);

  server.set_pre_routing_handler([this](const httplib::Request& in, httplib::Response& res) {
    RequestFacts facts;
    if (!in.remote_addr.empty()) facts.peer_address = in.remote_addr;
    if (in.has_header("Host")) facts.host = in.get_header_value("Host");
    if (in.has_header("Origin")) facts.origin = in.get_header_value("Origin");
    facts.method = in.method;
    facts.path = in.path;
    Request cookies;
    cookies.headers.assign(in.headers.begin(), in.headers.end());
    facts.session_token = cookies.cookie(LAN_SESSION_COOKIE);

    GuardContext guard;
    guard.lan_bound = context.lan_bound();
    guard.host_lan_addresses = [] { return host_lan_addresses(); };
    guard.session_known = [this](const std::string& token) { return context.repo().settings().has_lan_access_session(token); };
    guard.machine_host_name = machine_name;

    std::optional<GuardRefusal> refusal;
    try {
      refusal = check_request(facts, guard);
    } catch (const std::exception& error) {
      platform::log_error("transport", std::string("request check failed: ") + error.what());
      res.status = 500;
      res.set_content(kInternalErrorText, "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    write_detail(res, refusal->status, refusal->detail);
    return httplib::Server::HandlerResponse::Handled;
  });

  // A path that no route takes (there is no page route without index.html) gets the standard
  // not-found answer; answers that already carry a body are left alone.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.content_length_ > 0 || res.content_provider_) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (res.status == 404) {
      write_detail(res, 404, "Not Found");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(kInternalErrorText, "text/plain; charset=utf-8");
  });
}

void ConsoleApp::Impl::shutdown() {
  // 1. Stop event: the loops end after the cycle in progress.
  stop_event.set();
  // 2. Children this console started for publication and quality polls. Ending their process
  //    trees and releasing their task locks belongs to the publication scheduler; without it in
  //    this build the registries stay empty and are only cleared.
  for (ChildRegistry* registry : {&context.publication_processes(), &context.quality_poll_processes()}) {
    registry->with([](ChildRegistry::Children& children) { children.clear(); });
  }
  // 3. The script runner stops here once it is part of the build.
  // 4. Script-runner supervision, then the publication scheduler, then worker supervision.
  loops.wait_for(LOOP_SCRIPT_RUNNER_SUPERVISION);
  loops.wait_for(LOOP_PUBLICATION_SCHEDULER);
  loops.wait_for(LOOP_WORKER_SUPERVISION);
  // 5. Only with a worker.
  if (context.start_worker()) context.stop_worker();
}

ConsoleApp::ConsoleApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConsoleApp::~ConsoleApp() {
  impl_->stop_event.set();
  impl_->loops.wait_for_all();
}

ConsoleContext& ConsoleApp::context() { return impl_->context; }

bool ConsoleApp::bind(const std::string& host, int port) {
  // A LAN-bound console listens on IPv4 only: IPv6 peers are never admitted anyway.
  impl_->server.set_address_family(host == "0.0.0.0" ? AF_INET : AF_UNSPEC);
  if (port == 0) {
    const int chosen = impl_->server.bind_to_any_port(host);
    if (chosen <= 0) return false;
    impl_->bound_port = chosen;
    return true;
  }
  if (!impl_->server.bind_to_port(host, port)) return false;
  impl_->bound_port = port;
  return true;
}

int ConsoleApp::port() const { return impl_->bound_port; }

bool ConsoleApp::serve() {
  Impl& app = *impl_;
  if (app.bound_port == 0) return false;
  try {
    run_startup_recovery(app.context, startup_recovery_steps());
  } catch (const std::exception& error) {
    platform::log_error("app", std::string("the console could not start: ") + error.what());
    app.stop_event.set();
    return false;
  }
  app.loops.start(console_supervisor_loops(app.context.start_worker()), app.context, app.stop_event);

  // The exit flag may be set before the server runs, or while it starts: keep asking it to
  // stop until it has returned.
  std::thread stopper([&app] {
    while (!app.listening_done.load()) {
      if (app.exit_flag.load()) app.server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  if (!app.exit_flag.load()) app.server.listen_after_bind();
  app.listening_done = true;
  stopper.join();

  app.shutdown();
  return true;
}

void ConsoleApp::request_shutdown() { impl_->exit_flag = true; }

bool ConsoleApp::exit_requested() const { return impl_->exit_flag.load(); }

std::unique_ptr<ConsoleApp> create_app(AppOptions options) {
  ContextOptions context_options;
  if (options.root) {
    context_options.data_root = std::filesystem::absolute(*options.root);
    context_options.resource_root = context_options.data_root;
    context_options.data_location_migration_available = true;
  } else {
    context_options.data_root = runtime_paths::data_root();
    context_options.resource_root = runtime_paths::resource_root();
    context_options.data_location_migration_available = runtime_paths::is_frozen();
  }
  context_options.start_worker = options.start_worker;
  context_options.exclusive_worker_handoff = options.exclusive_worker_handoff;
  context_options.lan_bound = options.lan_bound ? *options.lan_bound : lan_access_enabled(context_options.data_root);

  auto impl = std::make_unique<ConsoleApp::Impl>(std::move(context_options));
  impl->install_transport();
  HttpRoutes routes(impl->server, impl->context);
  for (const auto& family : route_families) {
    if (family.register_routes != nullptr) family.register_routes(routes, impl->context);
  }
  if (options.extra_routes) options.extra_routes(routes, impl->context);
  register_page_files(impl->server, impl->context);
  return std::unique_ptr<ConsoleApp>(new ConsoleApp(std::move(impl)));
}

}  // namespace korv::console
