#pragma once
// The publication process ("korvel --tiktok-publish ..."): one task that the console has already
// claimed, together with its seller-centre profile lease. The publication run fills the flow;
// the quality-poll run ("--quality-poll") reads the task's row in the quality list within a time
// limit and may continue into stage two. The process owns no table: every outcome goes back
// through the store's write-backs, and every ending gives the lease back.
//
// Exit status: 0 whenever the chosen run returns (whatever it wrote back), 2 for a command-line
// error, 1 for an error that escapes (store cannot be opened, unknown task, a failing
// write-back inside a failure branch, a failing release); its type and text go to standard error.
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "publication/executor/publication_executor.h"
#include "publication/executor/timings.h"
#include "store/repository.h"

namespace korv::publication {

inline constexpr const char* PUBLICATION_PROCESS_DESCRIPTION = "准备 TikTok Shop 手工发布页面";
inline constexpr const char* QUALITY_POLL_FLAG_HELP = "只读取 TikTok 质检列表并推进质检状态，不执行发布填表流程";
inline constexpr const char* MANUAL_QUALITY_CHECK_FLAG_HELP = "由用户立即发布触发；第二阶段必须等待人工确认，绝不自动最终发布";

inline constexpr const char* QUALITY_POLL_EVIDENCE_SUFFIX = "-quality-poll";
inline constexpr const char* PUBLICATION_LEASE_OWNER_PREFIX = "publication:";

inline constexpr const char* MESSAGE_MISSING_VIDEO_ID =
    "任务缺少 TikTok 视频 ID，无法精确关联质检结果；请人工在 TikTok 后台核对后确认发布。";
inline constexpr const char* MESSAGE_BROWSER_CLOSED = "浏览器页面已关闭，任务尚未完成商品选择；请重置后重试";
inline constexpr const char* MESSAGE_QUALITY_POLL_TIMEOUT = "检查 TikTok 质检结果超时，已转人工处理";
inline constexpr const char* MESSAGE_QUALITY_POLL_ATTENTION_PREFIX = "质检结果检查需要人工确认：";
inline constexpr const char* MESSAGE_QUALITY_POLL_FAILED_PREFIX = "检查 TikTok 质检结果失败：";
inline constexpr const char* MESSAGE_QUALITY_PUBLISHED_ON_PLATFORM = "TikTok 质检已通过；平台显示该视频已发布";
inline constexpr const char* MESSAGE_QUALITY_PASSED_WAITING = "质检已通过，仍在等待发布";
inline constexpr const char* MESSAGE_QUALITY_STILL_RUNNING = "质检仍在进行，稍后重试";
inline constexpr const char* STAGE_QUALITY_SUBMISSION = "质检提交";
inline constexpr const char* STAGE_DIRECT_ACCOUNT = "直发选账号";

// The parsed command line.
struct ProcessArguments {
  std::filesystem::path database;
  std::filesystem::path uploads_root;
  std::filesystem::path profiles_root;
  std::filesystem::path config;
  std::filesystem::path evidence_root;
  std::string task_id;
  bool quality_poll = false;
  bool manual_quality_check = false;
};

// The executor's quality-poll run: the task record in, the verdict mapping out.
using QualityPollRun = std::function<nlohmann::ordered_json(TikTokPublicationExecutor&, const TaskRecord&)>;

// What a run is built from besides its arguments; the defaults are the product's.
struct ProcessParts {
  PublicationTimings timings = PublicationTimings{};
  ContextLauncher launcher{};
  ContextCloser closer{};
  QualityPollRun quality_poll_run{};
  std::shared_ptr<const Clock> clock{};
};

// The mode's entry: the program name followed by the arguments after the mode word.
int publication_process_main(std::vector<std::string> arguments);

void run_task(const ProcessArguments& args, const ProcessParts& parts = {});
void run_quality_poll_task(const ProcessArguments& args, const ProcessParts& parts = {});

// A publication run's settlement of what left the executor (`error` set): deferral, account
// disabling and attention, or a problem write-back.
void settle_publication_run_failure(const std::shared_ptr<const StoreContext>& context, const TaskRecord& task,
                                    const std::string& evidence_folder, std::exception_ptr error);

// One quality-poll verdict mapping written back to the store.
void apply_quality_poll_result(const std::shared_ptr<const StoreContext>& context, std::string_view task_id,
                               const nlohmann::ordered_json& result);

// True when the failure text only says that the platform is still processing.
bool quality_check_can_wait(std::string_view message);

// Whether a quality-poll record is only to report a passed row: a scheduled task whose plan (on
// the desktop clock, to the minute) still lies ahead of `now`.
bool quality_poll_only(const TaskRecord& task, TimePoint now);

// The lease heartbeat: every `interval` the enterprise lease of `owner_id` is renewed for
// `lease`; the result is not looked at, and the first failing renewal ends the heartbeat (the
// run goes on). Stopped and joined by the destructor or `stop`.
class LeaseHeartbeat {
 public:
  LeaseHeartbeat(std::shared_ptr<const StoreContext> context, std::string profile_id, std::string owner_id,
                 std::chrono::milliseconds interval, std::chrono::milliseconds lease);
  ~LeaseHeartbeat();
  LeaseHeartbeat(const LeaseHeartbeat&) = delete;
  LeaseHeartbeat& operator=(const LeaseHeartbeat&) = delete;
  void stop();

 private:
  std::unique_ptr<SideTask> task_;
};

}  // namespace korv::publication
