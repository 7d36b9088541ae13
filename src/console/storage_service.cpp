#include "console/storage_service.h"

#include <utility>

namespace korv::console {

std::string joined_operations(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& label : labels) {
    if (!out.empty()) out += "、";
    out += label;
  }
  return out;
}

LocalStorageService::LocalStorageService(std::filesystem::path data_root, LocalDatabase database)
    : data_root_(std::move(data_root)), database_(std::move(database)) {}

std::vector<std::string> LocalStorageService::active_operations() const {
  const auto [generating, publishing] = database_.connect([](RetryingConnection& conn) {
    const auto jobs = conn.execute("SELECT COUNT(*) FROM generation_jobs WHERE status IN ('running', 'recovery_downloading')")
                          .fetchone()
                          ->values()[0]
                          .as_int();
    const auto tasks =
        conn.execute("SELECT COUNT(*) FROM publication_tasks WHERE status IN ('preparing', 'filling')").fetchone()->values()[0].as_int();
    return std::pair{jobs, tasks};
  });
  std::vector<std::string> labels;
  if (generating > 0) labels.push_back(std::to_string(generating) + ACTIVE_GENERATION_LABEL);
  if (publishing > 0) labels.push_back(std::to_string(publishing) + ACTIVE_PUBLICATION_LABEL);
  return labels;
}

}  // namespace korv::console
