#pragma once
// The worker's production executor: the Doubao browser executor behind the worker's interface.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "generation/video_executor.h"
#include "generation/worker_executor.h"

namespace korv::generation {

class BrowserVideoExecutor final : public VideoExecutor {
 public:
  explicit BrowserVideoExecutor(std::unique_ptr<DoubaoBrowserExecutor> executor) : executor_(std::move(executor)) {}
  std::optional<std::vector<std::filesystem::path>> generate(const GenerationRequest& request) override;
  std::filesystem::path downloads_root() const override { return executor_->downloads_root(); }
  const DoubaoBrowserExecutor& executor() const { return *executor_; }

 private:
  std::unique_ptr<DoubaoBrowserExecutor> executor_;
};

}  // namespace korv::generation
