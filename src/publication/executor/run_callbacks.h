#pragma once
// The executor's callbacks wired to the store's write-backs for one task, and where the task's
// stored references lie. The callbacks run synchronously inside the run: a write-back that
// refuses (the task moved meanwhile) surfaces in the executor and stops what was to follow.
#include <memory>
#include <string>

#include "publication/executor/publication_executor.h"
#include "store/repository.h"

namespace korv::publication {

inline constexpr const char* QUALITY_PASSED_CONTINUING = "TikTok 质检已通过；正在自动进入最终发布";
inline constexpr const char* QUALITY_PASSED_PUBLISHED = "TikTok 质检已通过；已检测到最终发布成功";

// The eleven callbacks of a publication run.
PublicationCallbacks publication_run_callbacks(std::shared_ptr<const StoreContext> context, std::string task_id);
// The three callbacks of a quality-poll run (success, final submission, quality passed).
PublicationCallbacks quality_poll_callbacks(std::shared_ptr<const StoreContext> context, std::string task_id);
// Seller-centre profile folders through the store's portable-reference resolver (inside the
// seller-centre root only); video files as the library stores them.
TaskPaths store_task_paths(std::shared_ptr<const StoreContext> context);

}  // namespace korv::publication
