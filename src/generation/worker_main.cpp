// The "--worker" entry and the production build of the worker.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <thread>

#include "cloud/cloud_client.h"
#include "cloud/script_generators.h"
#include "generation/browser_video_executor.h"
#include "generation/executor/selectors.h"
#include "generation/worker.h"
#include "platform/log.h"
#include "store/db/database.h"
#include "store/runtime/runtime_paths.h"
#include "store/settings/repository_settings.h"

namespace korv::generation {

namespace fs = std::filesystem;

namespace {

constexpr const char* MESSAGE_ONCE_FINISHED = "单次 Worker 执行结束";

// The worker that an interrupt stops. The handler may only write to a pipe; a thread turns that
// into `stop`.
std::mutex interrupted_mutex;
// Null means no worker may be stopped. Setting, clearing and using it all happen under
// interrupted_mutex, so the thread cannot call stop on a worker that has already been forgotten.
LocalWorker* interrupted_worker = nullptr;
int interrupt_pipe[2] = {-1, -1};

// Writing to a pipe is allowed inside a signal handler, while taking a mutex or calling into the
// worker is not. The byte's value is not looked at; its arrival is the message.
void on_interrupt(int) {
  const char byte = 'i';
  [[maybe_unused]] auto written = ::write(interrupt_pipe[1], &byte, 1);
}

// The pipe and its thread are made once and then kept for the life of the process. A second call
// only swaps the worker they act on.
void install_interrupt(LocalWorker& worker) {
  {
    std::lock_guard lock(interrupted_mutex);
    interrupted_worker = &worker;
  }
  if (interrupt_pipe[0] < 0) {
    // Without a pipe the handler is not installed, so Ctrl+C keeps the effect it had before. The
    // descriptors stay at -1, and a later call tries again.
    if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      char byte;
      for (;;) {
        const auto got = ::read(interrupt_pipe[0], &byte, 1);
        if (got == 1) {
          // The lock is held across stop, so forget_interrupt waits for a stop in progress before
          // its caller may destroy the worker.
          std::lock_guard lock(interrupted_mutex);
          if (interrupted_worker != nullptr) interrupted_worker->stop();
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return;
      }
    }).detach();
  }
  // Only Ctrl+C asks for the orderly end; a terminate signal keeps its default, so a forced end
  // ends the worker at once.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // With SA_RESTART, many blocking system calls resume after Ctrl+C instead of failing with EINTR,
  // so a running job is less disturbed.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
}

// Must run before the worker is destroyed, on each path that leaves worker_main normally; the
// detached thread outlives the worker.
void forget_interrupt() {
  std::lock_guard lock(interrupted_mutex);
  interrupted_worker = nullptr;
}

// A missing key and a value of another type, such as "30" in quotes or 30.5, both give the
// fallback.
int setting_integer(const nlohmann::ordered_json& settings, const char* key, int fallback) {
  const auto found = settings.find(key);
  return found != settings.end() && found->is_number_integer() ? found->get<int>() : fallback;
}

}  // namespace

// Wires database, cloud client, repository and browser executor into one worker. Everything
// written lies under root/data/app or root/profiles, while configuration comes from resource_dir,
// or from root when none is given.
std::unique_ptr<LocalWorker> build_worker(const WorkerBuildOptions& options) {
  const fs::path root = fs::absolute(options.root);
  const fs::path app = root / "data" / "app";
  LocalDatabase database(app / "korvel.db");
  database.initialize();

  auto cloud = std::make_shared<cloud::CloudClient>(cloud::CloudClientOptions{.root = root});
  StoreOptions store_options;
  store_options.cloud_script_generator = std::make_shared<cloud::CloudVisionScriptGenerator>(cloud);
  store_options.profiles_root = root / "profiles";
  if (options.resource_dir) store_options.resource_root = fs::absolute(*options.resource_dir);
  // Completions hand their new assets on; the context exists only once the store does.
  auto context_slot = std::make_shared<std::shared_ptr<const StoreContext>>();
  if (options.auto_enqueue) {
    store_options.auto_enqueue_publication_tasks = [context_slot, hand_on = options.auto_enqueue](
                                                       const std::vector<std::string>& asset_ids) {
      // The slot is filled right after the repository is built. A completion reported before that
      // finds it empty and hands nothing on.
      if (*context_slot) hand_on(*context_slot, asset_ids);
    };
  }
  SchedulerRepository repository(database, app / "products", std::move(store_options));
  *context_slot = repository.shared_context();

  const fs::path resources = options.resource_dir ? fs::absolute(*options.resource_dir) : root;
  SelectorData selectors = load_selectors(resources / "config" / "selectors.yaml");
  const auto settings = repository.settings().get_settings();
  ExecutorSettings executor_settings;
  // Reads from the selectors while they are still whole; they are moved into the executor further
  // down, so this must stay above that move.
  executor_settings.generation_timeout_seconds =
      static_cast<int>(Selectors(selectors).integer("generation.timeout_seconds", 1200, 60));
  // The worker never rests less than a minute after a captcha, and reads 0 as an hour; its
  // executor is told the same, so a captcha that outlasts its wait always ends in a rest.
  const int captcha_rest = setting_integer(settings, "captcha_rest_minutes", WORKER_CAPTCHA_REST_FALLBACK_MINUTES);
  // For example, 0 becomes the fallback, -5 becomes 1 and 30 stays 30.
  executor_settings.captcha_rest_minutes = captcha_rest == 0 ? WORKER_CAPTCHA_REST_FALLBACK_MINUTES : std::max(1, captcha_rest);
  if (options.resource_dir) executor_settings.resource_root = fs::absolute(*options.resource_dir);
  auto executor = std::make_unique<DoubaoBrowserExecutor>(std::move(selectors), app / "downloads", app / "evidence",
                                                          executor_settings);
  return std::make_unique<LocalWorker>(std::move(repository),
                                       std::make_shared<BrowserVideoExecutor>(std::move(executor)), app / "videos",
                                       options.poll_seconds);
}

// Returns the process exit status: the parser's own code for arguments it ends on, 1 when the
// worker is refused or ends by an error, else 0. Root and resource folder in the defaults are
// overwritten here; the poll interval in them survives unless the option is given.
int worker_main(std::vector<std::string> arguments, WorkerBuildOptions defaults) {
  CLI::App parser{"Korvel video-generation worker"};
  std::string root_text;
  std::string resource_text;
  bool once = false;
  std::optional<int> poll_seconds;
  parser.add_option("--root", root_text, "Data root");
  parser.add_flag("--once", once, "Run one queue turn, print its outcome and stop");
  parser.add_option("--poll-seconds", poll_seconds, "Idle wait between queue turns (at least 5)");
  parser.add_option("--resource-root", resource_text, "Packaged resource root containing configuration files");
  try {
    // CLI11 takes a vector of arguments last to first. The range also leaves out the first
    // element, so the vector must hold at least one: {"x", "--root", "/d"} is passed as {"/d",
    // "--root"}.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
    parser.parse(reversed);
  } catch (const CLI::ParseError& error) {
    return parser.exit(error);
  }
  WorkerBuildOptions options = std::move(defaults);
  options.root = fs::absolute(root_text.empty() ? runtime_paths::data_root() : fs::path(root_text));
  options.resource_dir = fs::absolute(resource_text.empty() ? runtime_paths::resource_root() : fs::path(resource_text));
  if (poll_seconds) options.poll_seconds = std::max(WORKER_MINIMUM_POLL_SECONDS, *poll_seconds);

  auto worker = build_worker(options);
  install_interrupt(*worker);
  int status = 0;
  try {
    if (once) {
      try {
        worker->start();
      } catch (const WorkerAlreadyRunning& refused) {
        std::cerr << refused.what() << std::endl;
        // No finish here: start was refused, so this process has no run to close, and the runtime
        // belongs to the other worker.
        forget_interrupt();
        return 1;
      }
      std::string outcome;
      try {
        outcome = worker->run_once();
      } catch (...) {
        // A started worker is finished on failure too, before the error travels on to the outer
        // catch, which logs it and sets status 1.
        worker->finish(MESSAGE_ONCE_FINISHED);
        throw;
      }
      std::cout << outcome << std::endl;
      worker->finish(MESSAGE_ONCE_FINISHED);
    } else {
      worker->run_forever();
    }
  } catch (const std::exception& error) {
    platform::log_error("worker", std::string("worker ended by an error: ") + error.what());
    status = 1;
  }
  forget_interrupt();
  return status;
}

}  // namespace korv::generation
