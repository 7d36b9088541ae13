#pragma once
// The guard around both restore routes. It refuses while generation or publication work runs
// (before anything is stopped), closes the maintenance gate, stops the worker and the script
// runner, refuses while a profile lease remains or a worker process still runs, runs the restore
// and the path repairs, and opens the gate again. On any error everything stopped is started
// again before the error reaches the route; on success that happens after the answer.
#include <nlohmann/json.hpp>

#include <functional>

#include "console/http.h"

namespace korv::console {

class ConsoleContext;

inline constexpr const char* RUNNING_WORK_REFUSAL = "请先等待以下任务结束：";
inline constexpr const char* PROFILE_IN_USE_REFUSAL = "请先关闭正在使用 Profile 的窗口：";
inline constexpr const char* WORKER_STILL_RUNNING_REFUSAL = "Worker 仍在运行，请稍后再试";

// Running work answers 409 (HttpError); a remaining lease or a live worker is a BackupError;
// `restore`'s own errors pass unchanged.
nlohmann::ordered_json guarded_restore(ConsoleContext& context, const std::function<nlohmann::ordered_json()>& restore,
                                       Response& response);

}  // namespace korv::console
