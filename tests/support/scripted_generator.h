#pragma once
// A script generator for tests: answers each batch call through a script the test sets
// (default: one script per job, numbered by the job's id) and records what it was asked.
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/script_generator.h"

namespace korv::test {

class ScriptedGenerator : public cloud::ScriptGenerator {
 public:
  using BatchAnswer = std::function<std::vector<nlohmann::ordered_json>(const std::vector<cloud::ScriptJob>&)>;
  using SingleAnswer = std::function<std::string(const std::string& base_prompt)>;

  void answer_batches(BatchAnswer answer) {
    std::lock_guard lock(mutex_);
    batch_ = std::move(answer);
  }
  void answer_single(SingleAnswer answer) {
    std::lock_guard lock(mutex_);
    single_ = std::move(answer);
  }
  // The job ids of every batch call, in call order.
  std::vector<std::vector<std::string>> batch_calls() const {
    std::lock_guard lock(mutex_);
    return batch_calls_;
  }
  std::vector<std::string> scopes() const {
    std::lock_guard lock(mutex_);
    return scopes_;
  }
  std::vector<std::string> base_prompts() const {
    std::lock_guard lock(mutex_);
    return base_prompts_;
  }
  std::string model() const override { return "scripted"; }

  // One script per job: "脚本 <job id>", or "脚本 <job id> #n" for each of its videos.
  static std::vector<nlohmann::ordered_json> one_each(const std::vector<cloud::ScriptJob>& jobs) {
    std::vector<nlohmann::ordered_json> items;
    for (const auto& job : jobs) {
      nlohmann::ordered_json item{{"job_id", job.job_id}};
      const int count = std::stoi(job.requested_video_count);
      if (count == 1) {
        item["script"] = "脚本 " + job.job_id;
      } else {
        for (int i = 1; i <= count; ++i) item["scripts"].push_back("脚本 " + job.job_id + " #" + std::to_string(i));
      }
      items.push_back(item);
    }
    return items;
  }

 protected:
  std::string do_generate(const std::vector<std::filesystem::path>&, const std::string& base_prompt, const std::string&,
                          const std::string&, const std::string&, const cloud::ScriptRequestScope& scope) override {
    SingleAnswer answer;
    {
      std::lock_guard lock(mutex_);
      scopes_.push_back(scope.idempotency_scope);
      base_prompts_.push_back(base_prompt);
      answer = single_;
    }
    return answer ? answer(base_prompt) : std::string("单条脚本");
  }
  std::vector<nlohmann::ordered_json> do_generate_batch(const std::vector<std::filesystem::path>&, const std::string&,
                                                        const std::vector<cloud::ScriptJob>& jobs,
                                                        const std::string& idempotency_scope) override {
    BatchAnswer answer;
    {
      std::lock_guard lock(mutex_);
      std::vector<std::string> ids;
      for (const auto& job : jobs) ids.push_back(job.job_id);
      batch_calls_.push_back(ids);
      scopes_.push_back(idempotency_scope);
      answer = batch_;
    }
    return answer ? answer(jobs) : one_each(jobs);
  }

 private:
  mutable std::mutex mutex_;
  BatchAnswer batch_;
  SingleAnswer single_;
  std::vector<std::vector<std::string>> batch_calls_;
  std::vector<std::string> scopes_;
  std::vector<std::string> base_prompts_;
};

}  // namespace korv::test
