#pragma once
// The storage service of the console: how much the downloads, the evidence and the video library
// take, what of it is provably disposable, and the clean-up that removes only that. It also
// gives the one report of running work, which the storage view, the restore guard, the
// data-location guard and the update-install guard share.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/db/database.h"

namespace korv::console {

inline constexpr const char* ACTIVE_GENERATION_LABEL = " 个视频生成任务";
inline constexpr const char* ACTIVE_PUBLICATION_LABEL = " 个视频发布任务";

// The labels of `active_operations` as one refusal shows them, joined by "、".
std::string joined_operations(const std::vector<std::string>& labels);

inline constexpr int DEFAULT_GENERATION_EVIDENCE_RETENTION_DAYS = 7;
inline constexpr int DEFAULT_PUBLICATION_EVIDENCE_RETENTION_DAYS = 2;
inline constexpr int MIN_EVIDENCE_RETENTION_DAYS = 1;
inline constexpr int MAX_EVIDENCE_RETENTION_DAYS = 365;
inline constexpr std::size_t CLEANUP_COMPARISON_CHUNK_BYTES = 1048576;

inline constexpr const char* CATEGORY_ARCHIVED_DOWNLOAD = "archived_download";
inline constexpr const char* CATEGORY_STALE_PARTIAL_DOWNLOAD = "stale_partial_download";
inline constexpr const char* CATEGORY_EXPIRED_GENERATION_EVIDENCE = "expired_generation_evidence";
inline constexpr const char* CATEGORY_EXPIRED_PUBLICATION_EVIDENCE = "expired_publication_evidence";

struct CleanupCandidate {
  std::filesystem::path path;
  std::string category;
};

// Files and bytes of the regular files below a folder (zeros when it is missing); a single file
// counts as itself. Symbolic links are neither followed nor counted.
struct TreeStatistics {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};
TreeStatistics regular_file_statistics(const std::filesystem::path& path);

// n when MIN..MAX holds it, else ValidationError "证据保留天数需在 1–365 之间".
int validate_retention_days(int days);

class LocalStorageService {
 public:
  LocalStorageService(std::filesystem::path data_root, LocalDatabase database);

  nlohmann::ordered_json summary(int generation_retention_days, int publication_retention_days) const;
  // Removes the candidates (an archived download only when its library copy has identical
  // content), then the empty folders below the downloads, deepest first.
  nlohmann::ordered_json cleanup(int generation_retention_days, int publication_retention_days) const;
  // The candidates in category order.
  std::vector<CleanupCandidate> candidates(int generation_retention_days, int publication_retention_days) const;

  // Labels, in this order: "<n> 个视频生成任务" for generation jobs running or recovery-downloading,
  // "<n> 个视频发布任务" for publication tasks preparing or filling; empty when nothing runs.
  std::vector<std::string> active_operations() const;

 private:
  std::filesystem::path app_root() const;
  // The library file of the job's first asset when it resolves inside data/app; empty otherwise.
  std::filesystem::path archived_asset_of(const std::string& job_id) const;
  std::vector<std::filesystem::path> download_videos() const;

  std::filesystem::path data_root_;
  LocalDatabase database_;
};

}  // namespace korv::console
