// The download extension's panel, read inside its open shadow root (selectors do not pierce
// shadow roots): rows listed before the submit are marked as baseline, so only this job's new
// videos count and are ever clicked.
#include "generation/executor/page_scripts.h"
#include "generation/worker_executor.h"

namespace korv::generation {

int DoubaoBrowserExecutor::mark_existing_extension_videos_as_baseline(const browser::Page& page) {
  nlohmann::json marked = page.evaluate(page_scripts::PANEL_MARK_BASELINE);
  return marked.is_number() ? marked.get<int>() : 0;
}

int DoubaoBrowserExecutor::extension_panel_ready_row_count(const browser::Page& page) {
  int count = 0;
  for (const auto& row : page.evaluate(page_scripts::PANEL_ROWS)) count += row.value("button", false);
  return count;
}

bool DoubaoBrowserExecutor::extension_panel_has_ready_video(const browser::Page& page) {
  for (const auto& row : page.evaluate(page_scripts::PANEL_ROWS)) {
    if (row.value("enabled", false)) return true;
  }
  return false;
}

}  // namespace korv::generation
