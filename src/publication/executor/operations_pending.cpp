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
  if (step.type() == "submit_quality_check") {
    if (step.flag("check_quality_quota", false)) raise_if_quality_submission_quota_exhausted(page, "提交质检");
    return submit_quality_check(page, step);
  }
  not_available("执行流程步骤 " + step.type());
}

void TikTokPublicationExecutor::click_final_publish(const browser::Page&, const FlowStep&) {
  not_available("点击最终发布");
}

}  // namespace korv::publication
