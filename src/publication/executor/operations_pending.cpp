// Operations of a run whose page work this build does not carry out yet. Each one that would
// act on the page refuses with a flow error, so a run hands the page over (or fails) instead of
// guessing; the readers answer what the run last saw.
#include "publication/executor/errors.h"
#include "publication/executor/publication_executor.h"

namespace korv::publication {

namespace {

[[noreturn]] void not_available(const std::string& what) {
  throw PublicationAutomationError("当前版本尚未支持自动" + what + "，请人工完成");
}

}  // namespace

void TikTokPublicationExecutor::ensure_shop_selected(const browser::Page&, const TaskRecord&) {
  not_available("确认发布店铺");
}

void TikTokPublicationExecutor::install_product_name_guard(const browser::Page&) { not_available("清理商品名称"); }

void TikTokPublicationExecutor::poll_selection(const browser::Page&, std::stop_token) {}

void TikTokPublicationExecutor::run_step(const browser::Page&, const FlowStep& step, const TaskRecord&, int) {
  not_available("执行流程步骤 " + step.type());
}

void TikTokPublicationExecutor::click_final_publish(const browser::Page&, const FlowStep&) {
  not_available("点击最终发布");
}

PublishAccount TikTokPublicationExecutor::read_selected_account(const browser::Page&) { return last_publish_account(); }

std::string TikTokPublicationExecutor::read_selected_product_id(const browser::Page&) { return last_product_id(); }

bool TikTokPublicationExecutor::account_matches(const PublishAccount& selected, const std::string& preferred_key,
                                                const std::string& preferred_name) {
  return (!preferred_key.empty() && selected.account_key == preferred_key) ||
         (!preferred_name.empty() && selected.account_name == preferred_name);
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

EvidenceJson TikTokPublicationExecutor::asia_page_description(const browser::Page& page) {
  EvidenceJson out = EvidenceJson::object();
  out["url"] = page.url();
  return out;
}

EvidenceJson TikTokPublicationExecutor::asia_redirect_check(const browser::Page& page, const TaskRecord&) {
  EvidenceJson out = EvidenceJson::object();
  out["message"] = "";
  out["expected_url"] = "";
  out["actual_url"] = page.url();
  return out;
}

}  // namespace korv::publication
