#pragma once
// The guard of the data-location move. In order: a start that may not move answers 409; running
// generation or publication work answers 409 before anything is stopped; the maintenance gate is
// closed; a remaining profile lease or a script batch being generated answers 409 (the gate open
// again); then the worker is suspended, the script runner and the worker stopped, and the move
// runs. A failed move starts everything again and answers 422 for its own refusals. A move that
// succeeded keeps the gate closed until the process ends, 1.5 seconds after the answer: nothing
// may write into the old root, which is gone by then.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "console/http.h"

namespace korv::console {

class ConsoleContext;

inline constexpr const char* MOVE_UNAVAILABLE_REFUSAL = "开发环境不支持迁移项目目录；请使用 Windows 安装版进行操作";
inline constexpr const char* SCRIPT_RUNNER_BUSY_REFUSAL = "拍摄脚本正在生成，请等待当前批次完成后再迁移";
inline constexpr std::chrono::milliseconds MOVE_EXIT_DELAY{1500};
// How long a finished move waits for its answer to be written before it ends the process anyway.
inline constexpr std::chrono::seconds MOVE_ANSWER_WAIT{30};

nlohmann::ordered_json guarded_data_location_move(ConsoleContext& context, const std::string& target_path, Response& response);

}  // namespace korv::console
