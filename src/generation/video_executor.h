#pragma once
// What the worker needs of an executor: one generation in a profile's Chrome. Production is the
// Doubao browser executor; tests script their own. Failures raise the DoubaoExecutionError
// family (generation/executor/errors.h); any other exception counts as an unclassified failure.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "generation/executor/errors.h"

namespace korv::generation {

// (event type, message, evidence: empty, a path, or the conversation address). The same type as
// the executor's own trace.
using ExecutionTrace =
    std::function<void(const std::string& type, const std::string& message, const std::string& evidence)>;

struct GenerationRequest {
  std::filesystem::path profile_dir;
  std::vector<std::filesystem::path> images;
  std::string prompt;
  std::string task_id;
  std::int64_t sequence = 1;
  bool fill_only = false;
  ExecutionTrace trace;
  int requested_video_count = 1;
};

class VideoExecutor {
 public:
  virtual ~VideoExecutor() = default;
  // The downloaded videos, or absent after a fill-only run.
  virtual std::optional<std::vector<std::filesystem::path>> generate(const GenerationRequest& request) = 0;
  // The folder below which the executor leaves downloads; the archive removes emptied folders up
  // to it, never it.
  virtual std::filesystem::path downloads_root() const = 0;
};

}  // namespace korv::generation
