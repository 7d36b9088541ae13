#pragma once
// The local-activity guard of the update install. A silent installer replaces the program under
// the running console, so the install is refused while anything local may still be writing: work
// the storage service reports, a profile window, a running or recovering generation job, a busy
// worker, a script batch being written. It reads the other subsystems' rows without taking their
// leases, so work that starts after it is not excluded.
#include "console/http.h"

namespace korv::console {

class ConsoleContext;

inline constexpr const char* UPDATE_WAIT_FOR_WORK_REFUSAL = "请先等待以下本地操作结束：";
inline constexpr const char* UPDATE_GENERATION_ACTIVE_REFUSAL = "视频正在生成或补下载，请等待当前任务结束后再更新";
inline constexpr const char* UPDATE_WORKER_BUSY_REFUSAL = "本地 Worker 正在处理视频任务，请等待当前任务结束后再更新";
inline constexpr const char* UPDATE_SCRIPT_RUNNER_BUSY_REFUSAL = "拍摄脚本正在生成，请等待当前批次完成后再更新";

// HttpError 409 with the first refusal that applies; changes nothing but the removal of expired
// profile leases. The script runner is judged by its runtime row, which it writes itself: the
// guard needs nothing of the runner's process.
void ensure_update_install_is_safe(ConsoleContext& context);

}  // namespace korv::console
