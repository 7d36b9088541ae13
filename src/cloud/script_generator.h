#pragma once
// The interface every shooting-script generator offers (the Codex agent, DeepSeek, Volcano Engine
// Ark and the vendor cloud). The store holds the console's one cloud generator from its
// construction and builds the others at each use from the settings.
//
// Failures travel as exceptions carrying the operator's Chinese message: invalid input (no
// images, empty key, unreadable image) as ValidationError, provider, agent and answer-format
// failures as ScriptGeneratorError (a std::runtime_error), cloud failures as
// cloud::CloudApiError.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korv::cloud {

// A provider, the agent or an answer failed; the message is the operator's. Kept apart from
// other runtime errors (the store's SQLite errors, file-system errors), which are unexpected.
class ScriptGeneratorError : public std::runtime_error {
 public:
  explicit ScriptGeneratorError(const std::string& message) : std::runtime_error(message) {}
};

// One job of a batch request, in the order its keys are sent.
struct ScriptJob {
  std::string job_id;
  std::string country;   // the language task's country text
  std::string language;  // the language task's target language text
  std::string requested_video_count;  // as text; the cloud form converts it to an integer
  std::string creative_brief;
  std::string base_prompt;
};

// Options only the cloud generator uses; the others accept and ignore them, so the script
// queue can call any generator the same way.
struct ScriptRequestScope {
  std::optional<std::string> job_id;  // generate only; absent: a fresh test job id
  std::string idempotency_scope;
};

class ScriptGenerator {
 public:
  virtual ~ScriptGenerator() = default;

  // One job's inputs to one shooting script: non-empty text, trimmed.
  std::string generate(const std::vector<std::filesystem::path>& image_paths, const std::string& base_prompt,
                       const std::string& country, const std::string& language,
                       const std::string& creative_brief, const ScriptRequestScope& scope = {}) {
    return do_generate(image_paths, base_prompt, country, language, creative_brief, scope);
  }

  // Jobs of one task group to the provider's result items: every element of its answer list
  // that is a JSON object, in the provider's order, otherwise unchecked. No jobs: no items.
  std::vector<nlohmann::ordered_json> generate_batch(const std::vector<std::filesystem::path>& image_paths,
                                                     const std::string& creative_seed,
                                                     const std::vector<ScriptJob>& jobs,
                                                     const std::string& idempotency_scope = {}) {
    return do_generate_batch(image_paths, creative_seed, jobs, idempotency_scope);
  }

  // The model text the generator test reports ("Codex CLI", a model identifier, or the cloud's
  // "云端视觉模型（由后台配置）").
  virtual std::string model() const = 0;

 protected:
  virtual std::string do_generate(const std::vector<std::filesystem::path>& image_paths,
                                  const std::string& base_prompt, const std::string& country,
                                  const std::string& language, const std::string& creative_brief,
                                  const ScriptRequestScope& scope) = 0;
  virtual std::vector<nlohmann::ordered_json> do_generate_batch(
      const std::vector<std::filesystem::path>& image_paths, const std::string& creative_seed,
      const std::vector<ScriptJob>& jobs, const std::string& idempotency_scope) = 0;
};

}  // namespace korv::cloud
