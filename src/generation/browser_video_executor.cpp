#include "generation/browser_video_executor.h"

namespace korv::generation {

std::optional<std::vector<std::filesystem::path>> BrowserVideoExecutor::generate(const GenerationRequest&) {
  throw DoubaoExecutionError("豆包生成会话尚未包含在此版本中");
}

}  // namespace korv::generation
