// The executor object: construction, run state shared with the side tasks, the trace and the
// other evidence writes that every part of a run uses.
#include "publication/executor/publication_executor.h"

#include <fstream>

#include "browser/browser_compat.h"
#include "browser/errors.h"
#include "browser/interrupt.h"
#include "publication/executor/page_scripts.h"
#include "store/base/files.h"

namespace korv::publication {

// An empty launcher or closer selects the browser_compat function; passing others lets a caller
// supply its own way to open and close the browser context.
TikTokPublicationExecutor::TikTokPublicationExecutor(std::filesystem::path config_path,
                                                     std::filesystem::path evidence_root,
                                                     PublicationCallbacks callbacks, TaskPaths paths,
                                                     PublicationTimings timings, ContextLauncher launcher,
                                                     ContextCloser closer)
    : config_path_(std::move(config_path)),
      evidence_root_(std::move(evidence_root)),
      callbacks_(std::move(callbacks)),
      paths_(std::move(paths)),
      timings_(timings),
      launcher_(launcher ? std::move(launcher) : ContextLauncher(browser_compat::launch_persistent_context)),
      closer_(closer ? std::move(closer) : ContextCloser(browser_compat::close_persistent_context)) {}

TikTokPublicationExecutor::~TikTokPublicationExecutor() = default;

// Loaded from config_path_ on each call, with nothing cached here.
FlowData TikTokPublicationExecutor::plan(const std::string& automation_key) const {
  return load_flow_plan(config_path_, automation_key);
}

// The evidence is opened first, so if that throws, the flag keeps its earlier value. The lock
// covers only the flag, which side tasks may read.
void TikTokPublicationExecutor::open_evidence(const std::filesystem::path& folder, bool asia_diagnostics) {
  evidence_.open(folder, asia_diagnostics);
  std::lock_guard<std::mutex> lock(state_mutex_);
  asia_diagnostics_ = asia_diagnostics;
}

// The evidence record is written before the page is touched, so a page that fails or hangs costs
// the panel line only.
void TikTokPublicationExecutor::trace(const browser::Page* page, const std::string& message,
                                      const EvidenceJson& details) {
  EvidenceJson record = evidence_.trace(message, details);
  if (!page) return;
  // The panel shows the details as the record holds them, not as they were passed, so both tell
  // the same story.
  const EvidenceJson& written = record["details"];
  try {
    // Empty details are sent as an empty string, which the script leaves out of the line. The five
    // seconds bound how long a stuck page can delay the step that is tracing.
    page->evaluate(scripts::DIAGNOSTICS_PANEL,
                   nlohmann::json::array({message, written.empty() ? std::string() : json_line(written)}),
                   std::chrono::milliseconds(5000));
  } catch (const browser::BrowserError&) {
    // The panel is a courtesy: a closed or navigating page keeps the trace file's line.
  }
}

void TikTokPublicationExecutor::write_inspection_log(const std::string& label, const EvidenceJson& records) {
  evidence_.inspection(label, records);
}

void TikTokPublicationExecutor::notify_progress(const std::string& message) {
  // The callback may be unset. The automatic product selection reports from a side task, so it
  // must cope with calls from another thread than the one that started the run.
  if (callbacks_.progress) callbacks_.progress(message);
}

// Needs open_evidence to have run, since the file goes into the evidence folder.
void TikTokPublicationExecutor::write_task_file(const TaskRecord& task) {
  // A missing or null field becomes an empty value, so all four lines are present. Other non-text
  // values are written as JSON: an id of 42 gives "task=42".
  auto text_of = [&](const char* key) {
    auto it = task.find(key);
    if (it == task.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string content = "task=" + text_of("id") + "\nshop=" + text_of("shop_name") + "\ncountry=" +
                        text_of("country") + "\nurl=" + text_of("publish_url") + "\n";
  // Truncates, so writing again replaces the file; binary mode keeps plain \n line ends on every
  // platform.
  std::ofstream out(evidence_.folder() / "task.txt", std::ios::binary | std::ios::trunc);
  out << content;
}

void TikTokPublicationExecutor::mark_quality_flow_run(bool quality_flow) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  quality_flow_run_ = quality_flow;
}

// Returns a copy made under the lock, so the poller can write a new account while the caller uses
// this one.
PublishAccount TikTokPublicationExecutor::last_publish_account() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return last_account_;
}

std::string TikTokPublicationExecutor::last_product_id() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return last_product_id_;
}

// nullopt means no news and keeps the old value. A present but empty value would overwrite it, so
// callers have to turn empty into nullopt first, as poll_selection does.
void TikTokPublicationExecutor::remember_selection(const std::optional<PublishAccount>& account,
                                                   const std::optional<std::string>& product) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (account) last_account_ = *account;
  if (product) last_product_id_ = *product;
}

// The waiting loops sleep through here, by way of the browser interrupt module rather than a plain
// thread sleep. A zero or negative duration returns at once, so a pause can be switched off by its
// timing.
void TikTokPublicationExecutor::pause(std::chrono::milliseconds duration) const {
  if (duration.count() > 0) browser::interrupt::sleep_for(duration);
}

}  // namespace korv::publication
