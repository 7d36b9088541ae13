#pragma once
// The guard around both restore routes. It refuses while generation or publication work runs
// (before anything is stopped), closes the maintenance gate, stops the worker and the script
// runner, refuses while a profile lease remains or a worker process still runs, runs the restore
// and the path repairs, and opens the gate again. On any error everything stopped is started
// again before the error reaches the route; on success that happens after the answer.
#include <nlohmann/json.hpp>

#include <functional>

#include "console/http.h"
#include "store/db/database.h"

namespace korv::console {

class ConsoleContext;

inline constexpr const char* RUNNING_WORK_REFUSAL = "请先等待以下任务结束：";
inline constexpr const char* PROFILE_IN_USE_REFUSAL = "请先关闭正在使用 Profile 的窗口：";
inline constexpr const char* WORKER_STILL_RUNNING_REFUSAL = "Worker 仍在运行，请稍后再试";

// Running work answers 409 (HttpError); a remaining lease or a live worker is a BackupError;
// `restore`'s own errors pass unchanged.
// Shared with the data-location guard: running work answers 409 RUNNING_WORK_REFUSAL with the
// labels joined by "、", before anything is stopped.
void refuse_while_work_runs(ConsoleContext& context);
// After the worker's stop: the worker recorded in the runtime row still runs on this data root,
// and would go on writing the store file that a restore replaces or a move leaves behind.
bool worker_of_this_root_alive(ConsoleContext& context, RetryingConnection& conn);
// Starts again what a restore or a move stopped: the script runner, the worker's resume and,
// when this console runs a worker, the worker itself.
void restart_after_maintenance(ConsoleContext& context);

nlohmann::ordered_json guarded_restore(ConsoleContext& context, const std::function<nlohmann::ordered_json()>& restore,
                                       Response& response);

}  // namespace korv::console
