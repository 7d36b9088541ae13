#include "generation/browser_video_executor.h"

namespace korv::generation {

std::optional<std::vector<std::filesystem::path>> BrowserVideoExecutor::generate(const GenerationRequest& request) {
  return executor_->generate(request.profile_dir, request.images, request.prompt, request.task_id,
                             static_cast<int>(request.sequence), request.requested_video_count, request.fill_only,
                             request.trace);
}

}  // namespace korv::generation
