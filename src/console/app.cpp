/*
 * Builds the console application and runs it from binding to shutdown. At creation the route
 * families fill two route tables, one for ordinary and one for upload routes. Each request is
 * first admitted from its head alone, where it is refused, streamed or has its body read, and is
 * then matched again and handled, with a route's errors turned into answers in one place. Serving
 * runs the startup recovery, then starts the supervisor loops, then blocks in the server; when
 * that returns, the same thread shuts everything down in a fixed order. The tables must be
 * complete before serving, because matches point into them.
 */
#include "console/app.h"

#include <atomic>
#include <map>
#include <system_error>

#include "console/http_server.h"
#include "console/http_transport.h"
#include "console/lan_guard.h"
#include "console/multipart.h"
#include "console/page_files.h"
#include "console/routes/route_families.h"
#include "console/startup_recovery.h"
#include "cloud/script_generation_runner.h"
#include "console/supervisor.h"
#include "console/upload_stream.h"
#include "publication/publication_launcher.h"
#include "publication/store/repository_publication_claims.h"
#include "store/base/errors.h"
#include "store/db/database.h"
#include "store/base/text.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"
#include "store/runtime/runtime_paths.h"
#include "store/requests/request_models.h"
#include "platform/log.h"
#include "platform/memory.h"

namespace korv::console {

namespace {

using RegisterFamily = void (*)(Routes&, ConsoleContext&);

// create_app() walks these rows in order and passes each function the route table and the context.
struct RouteFamily {
  const char* name;
  RegisterFamily register_routes;  // nullptr: the family is not in this build yet
};

// Registration order. Routes are matched in this order, so within a family a fixed path goes
// before a parameter path that could match the same request; the page files come last.
constexpr RouteFamily route_families[] = {
    {"health", register_health_route},
    {"member account, partner and wallet (/api/account/)", register_account_routes},
    {"update check, changelog and install (/api/update/)", register_update_routes},
    {"news, help and feedback", register_content_routes},
    {"LAN access login and logout", register_lan_access_routes},
    {"application exit and console notifications", register_application_routes},
    {"backups (/api/backups)", register_backup_routes},
    {"storage summary and clean-up (/api/storage/)", register_storage_routes},
    {"data location (/api/data-location)", register_data_location_routes},
    {"settings (/api/settings)", register_settings_routes},
    {"script-generator test (/api/settings/script-generator/test)", register_script_generator_test_route},
    {"creative cards, products, product images", register_catalogue_routes},
    {"Doubao profiles, profile sync", register_profile_routes},
    {"download tests and recovery downloads", register_download_test_routes},
    {"publication summary and scheduler", register_publication_scheduler_routes},
    {"generation summary", register_generation_summary_route},
    {"seller-centre profiles, shops, publish accounts, listing mappings, markets", register_seller_centre_routes},
    // Before the video library: the creation path lies under /api/video-assets.
    {"publication tasks (/api/publication-tasks, /api/video-assets/{asset_id}/publication-tasks)",
     register_publication_task_routes},
    {"publication task runs (prepare, check-quality)", register_publication_run_routes},
    {"publication batches and paused accounts (/api/publication-batches, /api/publication-accounts)",
     register_publication_batch_routes},
    {"video library (/api/video-assets)", register_video_library_routes},
    {"task-group and job scripts (/api/task-groups/{group_id}/scripts, /api/generation-jobs/{job_id}/script)",
     register_script_routes},
    {"execution centre, task groups, today, generation jobs", register_generation_routes},
};

constexpr const char* NOT_FOUND_TEXT = "Not Found";
constexpr const char* INTERNAL_ERROR_TEXT = "Internal Server Error";

// Keeps empty segments: "/a/b/" gives "a", "b" and "", so a trailing slash makes a different path
// with one more segment. Both "/" and an empty path give one empty segment. The views point into
// the caller's text, which must outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A route pattern as literal segments and "{name}" segments, each of which matches one
// non-empty path segment.
struct RoutePattern {
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool parameter = false;
  };
  std::vector<Segment> segments;

  explicit RoutePattern(const std::string& pattern) {
    compile_route_pattern(pattern);  // refuses a malformed pattern
    for (const auto segment : path_segments(pattern)) {
      // The braces need at least one character between them: "{id}" is a parameter named "id",
      // while "{}" stays a literal.
      const bool parameter = segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
      segments.push_back({std::string(parameter ? segment.substr(1, segment.size() - 2) : segment), parameter});
    }
  }

  // Compares everything before it writes any parameter, so a pattern that fails at its last
  // segment leaves nothing behind in params for the next candidate. A null params only asks
  // whether the path fits.
  bool match(const std::vector<std::string_view>& path, std::map<std::string, std::string>* params) const {
    if (path.size() != segments.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (segments[i].parameter ? path[i].empty() : path[i] != segments[i].text) return false;
    }
    if (params) {
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (segments[i].parameter) (*params)[segments[i].text] = std::string(path[i]);
      }
    }
    return true;
  }
};

// One of the two handlers is set: add() fills `handler` and post_upload() fills `upload`. admit()
// tests `upload` to decide whether the body is streamed.
struct Route {
  std::string method;
  RoutePattern pattern;
  RouteHandler handler;
  UploadRouteHandler upload;
};

// The plain-text 500 of an error no route translated. When the operating system gave the
// cause (a full disk, a refused permission), its text is the body, so the page can show it;
// never the error's own message, which may name paths or internals.
void write_internal_error(Response& answer, const std::exception& error) {
  // std::filesystem::filesystem_error derives from system_error, so file failures take this way
  // too. Its what() can contain paths, while code().message() is only the system's text for the
  // error code.
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  answer = Response{};
  answer.text(system ? system->code().message() : std::string(INTERNAL_ERROR_TEXT), "text/plain; charset=utf-8", 500);
}

// The one place where a route's errors become answers: HttpError as {"detail": message}, a
// refused request model as the 422 failure list, and anything else as the plain-text 500.
void run_route(const std::function<void(Response&)>& route, const Request& request, Response& answer) {
  try {
    route(answer);
  } catch (const HttpError& error) {
    // Replaces the whole answer, so nothing the route had already written before it threw is sent
    // along with the error.
    answer = detail_answer(error.status(), error.detail());
  } catch (const schemas::RequestValidationError& error) {
    answer = Response{};
    answer.text(error.answer_json(), "application/json", 422);
  } catch (const BodyStreamClosed&) {
    // Rethrown ahead of the general handler, so a body stream that closed is neither logged as a
    // failed route nor answered with a 500; the caller of handle() gets it.
    throw;
  } catch (const std::exception& error) {
    platform::log_error("app", request.method + " " + request.path + " failed: " + error.what());
    write_internal_error(answer, error);
  }
}

// The console's side of the HTTP server: the request check before any route, the route table,
// the body limits and the page files.
class ConsoleHttp final : public HttpApplication, public Routes {
 public:
  explicit ConsoleHttp(ConsoleContext& context) : context_(context) {}

  void get(const std::string& pattern, RouteHandler handler) override { add("GET", pattern, std::move(handler)); }
  void post(const std::string& pattern, RouteHandler handler) override { add("POST", pattern, std::move(handler)); }
  void put(const std::string& pattern, RouteHandler handler) override { add("PUT", pattern, std::move(handler)); }
  void patch(const std::string& pattern, RouteHandler handler) override { add("PATCH", pattern, std::move(handler)); }
  void del(const std::string& pattern, RouteHandler handler) override { add("DELETE", pattern, std::move(handler)); }
  // Kept apart from the ordinary routes because match() searches this table first, whatever the
  // order of registration.
  void post_upload(const std::string& pattern, UploadRouteHandler handler) override {
    uploads_.push_back(Route{"POST", RoutePattern(pattern), {}, std::move(handler)});
  }

  void serve_page_files() { page_root_ = page_root(context_.resource_root()); }

  Admission admit(const RequestHead& head) override {
    Admission admission;
    const std::string path = decoded_path(head);
    // The check runs here when it needs nothing of the store; a check that must look up a LAN
    // session runs on the pool.
    bool needs_store = false;
    const auto refusal = check(head, path, [&needs_store](const std::string&) {
      needs_store = true;
      return true;
    });
    if (refusal && !needs_store) {
      admission.next = Admission::Next::answer;
      admission.answer = detail_answer(refusal->status, refusal->detail);
      admission.refusal_reason = refusal->detail;
      return admission;
    }
    const Route* route = match(head.method, path, nullptr, head.has_body());
    // An unknown path is not answered with 404 here while the session check is still open. It goes
    // on with check_first set, so a caller without a session meets the guard's refusal before
    // learning whether the path exists.
    if (route == nullptr && !(page_root_ && (head.method == "GET" || head.method == "HEAD")) && !needs_store) {
      admission.next = Admission::Next::answer;
      admission.answer = detail_answer(404, NOT_FOUND_TEXT);
      return admission;
    }
    // check_first is not set on this way, which is why handle() must do the store check itself
    // before it touches the stream.
    if (route != nullptr && route->upload) {
      admission.next = Admission::Next::stream_body;
      return admission;
    }
    admission.next = Admission::Next::read_body;
    admission.check_first = needs_store;
    const auto type = head.header("Content-Type");
    // Forms and other bodies have separate limits. The limit is chosen by content type and not by
    // route, so it also holds for a request that matched no route.
    admission.body_limit = type && is_multipart_form(*type) ? FORM_BODY_MAX_BYTES : JSON_BODY_MAX_BYTES;
    return admission;
  }

  // The full guard with the real session lookup, which reads the store. The returned pair is the
  // finished answer and the reason text for the log.
  std::optional<std::pair<Response, std::string>> check(const RequestHead& head) override {
    const auto refusal = check(head, decoded_path(head), [this](const std::string& token) {
      return context_.repo().settings().has_lan_access_session(token);
    });
    if (!refusal) return std::nullopt;
    return std::make_pair(detail_answer(refusal->status, refusal->detail), refusal->detail);
  }

  void handle(const RequestHead& head, std::string body, BodyStream* stream, Response& answer) override {
    Request request;
    // A HEAD request runs the GET route and shows GET to it, while head.method keeps the original
    // for the log of refusals.
    request.method = head.method == "HEAD" ? "GET" : head.method;
    request.path = decoded_path(head);
    request.peer_address = head.peer_address;
    request.headers = head.headers;
    const std::string_view target(head.target);
    if (const std::size_t question = target.find('?'); question != std::string_view::npos) {
      request.query = text::parse_query(target.substr(question + 1));
    }
    // Repeats the match made in admit(), this time collecting the path parameters. For a streamed
    // request the route is not null, since admit() asks for a stream only when an upload route
    // matched and the tables do not change in between.
    const Route* route = match(head.method, request.path, &request.path_params, head.has_body());
    if (stream) {
      // A streamed route's check that needs the store runs here, before any of the body is read.
      if (auto refusal = check_if_store_needed(head, request.path)) {
        // The status and the reason are read before the answer is moved out on the next line.
        refused(head, refusal->first.status, refusal->second);
        answer = std::move(refusal->first);
        return;
      }
      ServerUploadBody upload(head.header("Content-Type").value_or(""), *stream, head.content_length);
      run_route([&](Response& out) { route->upload(request, upload, out); }, request, answer);
      // Runs after a handler that failed as well, because run_route() has turned its error into an
      // answer by then. Only an error that run_route() passes on, such as BodyStreamClosed, skips
      // it.
      upload.skip_rest();
      return;
    }
    if (route == nullptr) {
      // No route fits, so only GET and HEAD may fall through to the page files, and only after
      // serve_page_files() has set the root. An API path that no route knows ends here as well.
      if (!page_root_ || (head.method != "GET" && head.method != "HEAD")) {
        answer = detail_answer(404, NOT_FOUND_TEXT);
        return;
      }
      const PageFile page = resolve_page_file(*page_root_, request.path);
      answer.send_file(page.path);
      answer.set_header("Cache-Control", page.cache_control);
      return;
    }
    const auto type = head.header("Content-Type");
    if (type && is_multipart_form(*type)) {
      try {
        // Parsed outside run_route() so that a bad form is logged as a refusal with a fixed
        // reason, and the route never runs. A parsed form reaches the route in `files`, any other
        // body unparsed in `body`.
        request.files = parse_multipart_form(*type, body);
      } catch (const HttpError& error) {
        refused(head, error.status(), "multipart body that cannot be parsed");
        answer = detail_answer(error.status(), error.detail());
        return;
      }
    } else {
      request.body = std::move(body);
    }
    run_route([&](Response& out) { route->handler(request, out); }, request, answer);
  }

  void refused(const RequestHead& head, int status, const std::string& reason) override {
    platform::log_warning("transport", "refused " + head.peer_address.value_or("(unknown peer)") + " " + head.method + " " +
                                           std::string(head.raw_path()) + ": " + std::to_string(status) + " " + reason);
  }

  void after_answer(std::function<void()> work) override { context_.run_in_background(std::move(work)); }

 private:
  void add(const char* method, const std::string& pattern, RouteHandler handler) {
    routes_.push_back(Route{method, RoutePattern(pattern), std::move(handler), {}});
  }

  // The guard and the route table both get this decoded text, so they judge the same path.
  // Decoding comes before the split into segments, so an encoded slash separates segments like a
  // plain one.
  static std::string decoded_path(const RequestHead& head) { return text::percent_decode(head.raw_path(), false); }

  // Upload routes first: for a POST with a body they take precedence over ordinary routes.
  const Route* match(const std::string& method, const std::string& path, std::map<std::string, std::string>* params,
                     bool) const {
    // Both branches are named strings, so the reference binds to one of them without a copy.
    const std::string& wanted = method == "HEAD" ? GET_METHOD : method;
    const auto segments = path_segments(path);
    for (const auto* table : {&uploads_, &routes_}) {
      for (const auto& route : *table) {
        // The first fit wins, so an earlier parameter path hides a later fixed one. The pointer
        // goes into the vector, and adding a route would make it invalid.
        if (route.method == wanted && route.pattern.match(segments, params)) return &route;
      }
    }
    return nullptr;
  }

  // Gathers what the guard judges by. The session lookup is passed in, so the same rules serve the
  // trial run and the real check, and the guard calls it only when the outcome depends on the
  // session.
  std::optional<GuardRefusal> check(const RequestHead& head, const std::string& path,
                                    std::function<bool(const std::string&)> session_known) const {
    RequestFacts facts;
    facts.peer_address = head.peer_address;
    facts.host = head.header("Host");
    facts.origin = head.header("Origin");
    facts.method = head.method;
    facts.path = path;
    // An otherwise empty request, used only to read the session cookie out of the headers.
    Request cookies;
    cookies.headers = head.headers;
    facts.session_token = cookies.cookie(LAN_SESSION_COOKIE);
    GuardContext guard;
    guard.lan_bound = context_.lan_bound();
    guard.host_lan_addresses = [] { return host_lan_addresses(); };
    guard.session_known = std::move(session_known);
    guard.machine_host_name = machine_name_;
    return check_request(facts, guard);
  }

  // A trial run that costs no store access. When the guard does not ask for the session, the
  // result is nullopt, because admit() has already answered any refusal that needed no lookup.
  std::optional<std::pair<Response, std::string>> check_if_store_needed(const RequestHead& head, const std::string& path) {
    bool needs_store = false;
    check(head, path, [&needs_store](const std::string&) {
      needs_store = true;
      return true;
    });
    return needs_store ? check(head) : std::nullopt;
  }

  static inline const std::string GET_METHOD = "GET";

  ConsoleContext& context_;
  // Read once at construction and reused for each guard check.
  std::string machine_name_ = machine_host_name();
  std::vector<Route> routes_;
  std::vector<Route> uploads_;
  // Empty until serve_page_files() is called; until then, unmatched paths get a 404.
  std::optional<std::filesystem::path> page_root_;
};

}  // namespace

struct ConsoleApp::Impl {
  Impl(ContextOptions options, std::optional<ServerLimits> limits)
      : context(std::move(options)), http(context), server(http, limits ? *limits : server_limits()) {}

  static ServerLimits server_limits() {
    ServerLimits limits;
    limits.idle_timeout = std::chrono::seconds(HTTP_KEEP_ALIVE_SECONDS);
    limits.io_threads = HTTP_IO_THREADS;
    limits.handler_threads = HTTP_HANDLER_THREADS;
    return limits;
  }

  // The order matters: http keeps a reference to context, and server is built on http. Members are
  // built from top to bottom and destroyed in reverse, so each one outlives those that use it.
  ConsoleContext context;
  ConsoleHttp http;
  HttpServer server;
  int bound_port = 0;
  std::atomic<bool> exit_flag{false};
  StopEvent stop_event;
  SupervisorLoops loops;

  void shutdown();
};

void ConsoleApp::Impl::shutdown() {
  // 1. Stop event: the loops end after the cycle in progress.
  stop_event.set();
  // 2. Publication runs and quality checks this console started: their process trees end (Chrome
  //    included), their tasks' leases are given back, and the next start settles the tasks.
  const PublicationClaimFamily claims(context.repo().shared_context());
  for (ChildRegistry* registry : {&context.publication_processes(), &context.quality_poll_processes()}) {
    for (auto& [task_id, child] : registry->take_all()) {
      publication::terminate_publication_process(child);
      try {
        // The child is ended before its lease is given back, so no other run can claim the task
        // while the old process still works on it. A lease that cannot be released for one of the
        // two caught errors is passed over, and the remaining children are still ended.
        claims.release_publication_task_locks(task_id);
      } catch (const ValidationError&) {
      } catch (const SqliteOperationalError&) {
      }
    }
  }
  // 3. The script runner: at most 2 s; a batch still running finishes on its own.
  context.script_runner().stop();
  // 4. Script-runner supervision, then the publication scheduler, then worker supervision.
  loops.wait_for(LOOP_SCRIPT_RUNNER_SUPERVISION);
  loops.wait_for(LOOP_PUBLICATION_SCHEDULER);
  loops.wait_for(LOOP_WORKER_SUPERVISION);
  // 5. Only with a worker.
  if (context.start_worker()) context.stop_worker();
}

ConsoleApp::ConsoleApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Covers an app that is destroyed without a completed serve(). The loops were started with
// references to the context and the stop event inside Impl, so they must end before those members
// go.
ConsoleApp::~ConsoleApp() {
  impl_->stop_event.set();
  impl_->loops.wait_for_all();
}

ConsoleContext& ConsoleApp::context() { return impl_->context; }

bool ConsoleApp::bind(const std::string& host, int port) {
  const int bound = impl_->server.bind(host, port);
  if (bound == 0) return false;
  // Keeps the port the server reports and not the one asked for. The value 0 means not bound, and
  // serve() refuses to run with it.
  impl_->bound_port = bound;
  return true;
}

int ConsoleApp::port() const { return impl_->bound_port; }

bool ConsoleApp::serve() {
  Impl& app = *impl_;
  if (app.bound_port == 0) return false;
  try {
    // Recovery finishes before any loop or request can touch the same state. If it throws, neither
    // the loops nor the server start, and serve() returns false without calling shutdown().
    run_startup_recovery(app.context, startup_recovery_steps());
  } catch (const std::exception& error) {
    platform::log_error("app", std::string("the console could not start: ") + error.what());
    app.stop_event.set();
    return false;
  }
  app.loops.start(console_supervisor_loops(app.context.start_worker()), app.context, app.stop_event);
  // Returns at once when the exit flag was set before.
  app.server.run();
  app.shutdown();
  return true;
}

// Only records the wish and stops the server. The shutdown itself runs on the thread inside
// serve(), once the server's run() has returned.
void ConsoleApp::request_shutdown() {
  impl_->exit_flag = true;
  impl_->server.stop();
}

bool ConsoleApp::exit_requested() const { return impl_->exit_flag.load(); }

std::unique_ptr<ConsoleApp> create_app(AppOptions options) {
  // Large uploads (decoded images, bodies read whole) must not leave the console at their peak.
  platform::bound_allocator_growth();
  ContextOptions context_options;
  if (options.root) {
    context_options.data_root = std::filesystem::absolute(*options.root);
    // With a given root, data and resources share one folder, so the page files are looked up
    // there too. Without one, the two roots come from the runtime paths and may differ.
    context_options.resource_root = context_options.data_root;
    context_options.data_location_migration_available = true;
  } else {
    context_options.data_root = runtime_paths::data_root();
    context_options.resource_root = runtime_paths::resource_root();
    context_options.data_location_migration_available = runtime_paths::is_frozen();
  }
  context_options.start_worker = options.start_worker;
  context_options.exclusive_worker_handoff = options.exclusive_worker_handoff;
  context_options.adjust_worker_controller = std::move(options.adjust_worker_controller);
  // An explicit choice wins. Otherwise the setting is read from the data root, which must
  // therefore be filled in above.
  context_options.lan_bound = options.lan_bound ? *options.lan_bound : lan_access_enabled(context_options.data_root);
  context_options.publication_executable = std::move(options.publication_executable);
  context_options.publication_environment = std::move(options.publication_environment);
  context_options.run_publication_scheduler = options.run_publication_scheduler;
  context_options.run_script_runner = options.run_script_runner;

  auto impl = std::make_unique<ConsoleApp::Impl>(std::move(context_options), options.http_limits);
  impl->context.set_maintenance_participants(std::move(options.maintenance_participants));
  for (const auto& family : route_families) {
    if (family.register_routes != nullptr) family.register_routes(impl->http, impl->context);
  }
  // Added after the built-in families, so within the same table a built-in route wins over an
  // extra one that fits the same request.
  if (options.extra_routes) options.extra_routes(impl->http, impl->context);
  impl->http.serve_page_files();
  return std::unique_ptr<ConsoleApp>(new ConsoleApp(std::move(impl)));
}

}  // namespace korv::console
