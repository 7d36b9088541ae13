#pragma once
// The worker over a real store: a scripted executor that plays what the Doubao executor would
// report (traces, a typed failure, downloaded files), and a store fixture whose jobs can run
// (a product image in the products folder, a prompt, profile folders on disk).
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "generation/video_executor.h"
#include "generation/worker.h"
#include "support/child_run.h"
#include "support/files.h"
#include "support/worker_store.h"

namespace korv::testing {

// One generate call: the traces it reports (type, evidence), then `action` (which may throw a
// failure), then `files` videos, or none for a fill-only run.
struct ScriptedStep {
  std::vector<std::pair<std::string, std::string>> traces;
  std::function<void()> action;
  int files = 1;
  bool fill_only = false;
};

class ScriptedExecutor final : public generation::VideoExecutor {
 public:
  explicit ScriptedExecutor(std::filesystem::path downloads) : downloads_(std::move(downloads)) {}

  void push(ScriptedStep step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<generation::GenerationRequest> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::optional<std::vector<std::filesystem::path>> generate(const generation::GenerationRequest& request) override {
    ScriptedStep step;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(request);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    for (const auto& [type, evidence] : step.traces) request.trace(type, type + " 的说明", evidence);
    if (step.action) step.action();
    if (step.fill_only) return std::nullopt;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i <= step.files; ++i) {
      const auto file = downloads_ / ".staging" / request.task_id / ("video-" + std::to_string(i) + ".MP4");
      test::write_file(file, "video " + request.task_id + " " + std::to_string(++written_));
      files.push_back(file);
    }
    return files;
  }
  std::filesystem::path downloads_root() const override { return downloads_; }

 private:
  std::filesystem::path downloads_;
  mutable std::mutex mutex_;
  std::deque<ScriptedStep> steps_;
  std::vector<generation::GenerationRequest> calls_;
  int written_ = 0;
};

class WorkerProcessTest : public WorkerStoreTest {
 protected:
  WorkerProcessTest() : WorkerStoreTest(with_resources()), executor(std::make_shared<ScriptedExecutor>(store.root.app() / "downloads")) {
    image = store.root.app() / "products" / "p1" / "main.jpg";
    test::write_file(image, "jpeg");
  }

  // The start-up's profile sync reads the approved extension record of the resource root.
  static StoreOptions with_resources() {
    StoreOptions options;
    options.resource_root = test::test_resource_root();
    return options;
  }

  void set_setting(const std::string& key, const std::string& value) const {
    store.exec("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, '2026-12-21T08:00:00')",
               {key, value});
  }

  // A profile whose folder exists, as a logged-in profile's does.
  void add_worker_profile(const std::string& id, const std::string& name, int priority = 100,
                          int cooldown_seconds = 0) const {
    add_profile(id, name, priority, 50, cooldown_seconds);
    std::filesystem::create_directories(store.root.path() / "profiles" / name);
  }

  // A job of the product with its one image and a prompt; "draft" jobs wait for the auto-queue.
  std::string runnable_job(const std::string& status = "queued", int requested = 1) {
    const std::string id = add_job(status, TODAY, requested);
    const nlohmann::ordered_json snapshot = {
        {"name", "折叠伞"}, {"images", {{{"id", "img1"}, {"stored_path", image.string()}, {"role", "main"}}}}};
    store.exec("UPDATE task_groups SET product_snapshot = ? WHERE id = (SELECT task_group_id FROM generation_jobs "
               "WHERE id = ?)",
               {snapshot.dump(), id});
    store.exec("UPDATE generation_jobs SET final_prompt = '一段折叠伞的开箱视频', reference_image_ids = '[\"img1\"]' "
               "WHERE id = ?",
               {id});
    return id;
  }

  // The worker with the manual clock moved by every wait; `on_wait` sees each wait's length.
  std::unique_ptr<generation::LocalWorker> make_worker(std::function<void(generation::LocalWorker&, int)> on_wait = {},
                                                       std::optional<int> poll_seconds = std::nullopt) {
    auto self = std::make_shared<generation::LocalWorker*>(nullptr);
    generation::WorkerSeams seams;
    seams.wait = [this, self, on_wait](std::chrono::seconds duration) {
      waits.push_back(static_cast<int>(duration.count()));
      store.clock->advance(duration);
      if (on_wait) on_wait(**self, static_cast<int>(duration.count()));
    };
    seams.toast = [this](const std::string& title, const std::string& body) { toasts.push_back(title + "｜" + body); };
    seams.alert_tone = [this] { ++alerts; };
    auto worker = std::make_unique<generation::LocalWorker>(repo, executor, store.root.app() / "videos", poll_seconds,
                                                            std::move(seams));
    *self = worker.get();
    return worker;
  }

  std::vector<std::string> event_types(const std::string& job_id) const {
    std::vector<std::string> types;
    for (const Row& row : store.query("SELECT event_type FROM execution_events WHERE generation_job_id = ? ORDER BY rowid",
                                      {job_id}))
      types.push_back(row.text("event_type"));
    return types;
  }

  std::filesystem::path image;
  std::shared_ptr<ScriptedExecutor> executor;
  std::vector<int> waits;
  std::vector<std::string> toasts;
  int alerts = 0;
};

}  // namespace korv::testing
