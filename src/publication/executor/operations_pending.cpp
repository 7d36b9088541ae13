// Operations of a run whose page work this build does not carry out yet. Each one that would
// act on the page refuses with a flow error, so a run hands the page over (or fails) instead of
// guessing.
#include "publication/executor/errors.h"
#include "publication/executor/publication_executor.h"

namespace korv::publication {

namespace {

[[noreturn]] void not_available(const std::string& what) {
  throw PublicationAutomationError("当前版本尚未支持自动" + what + "，请人工完成");
}

}  // namespace

void TikTokPublicationExecutor::run_step(const browser::Page& page, const FlowStep& step, const TaskRecord& task,
                                         int) {
  if (step.type() == "select_publish_account") return select_publish_account(page, task, step);
  if (step.type() == "select_asia_publish_account") return select_asia_publish_account(page, task, step);
  if (step.type() == "select_product_by_id") return select_product_by_id(page, task, step);
  not_available("执行流程步骤 " + step.type());
}

void TikTokPublicationExecutor::click_final_publish(const browser::Page&, const FlowStep&) {
  not_available("点击最终发布");
}

std::string TikTokPublicationExecutor::watch_for_publish_success(browser::Context&, const browser::Page&) {
  not_available("识别发布成功");
}

std::string TikTokPublicationExecutor::await_manual_handoff(
    browser::Context&, const browser::Page&, SideTask* success_monitor, bool, std::optional<std::chrono::milliseconds>,
    const std::function<void(const std::string&, const std::string&)>&, const std::string&) {
  if (success_monitor) success_monitor->stop_and_join();
  not_available("等待人工发布");
}

}  // namespace korv::publication
