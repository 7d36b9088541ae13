#include "console/storage_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include "store/base/crypto.h"
#include "store/base/errors.h"
#include "store/repository.h"

namespace korv::console {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* RETENTION_RANGE_MESSAGE = "证据保留天数需在 1–365 之间";
constexpr const char* PROTECTED_MESSAGE = "不会删除视频库、商品资料、浏览器账号、数据库、备份、未归档下载或待处理任务证据。";
constexpr const char* CLEANED_MESSAGE = "本地临时文件与过期证据已清理";
constexpr const char* PUBLICATION_EVIDENCE_FOLDER = "publication";
constexpr const char* STAGING_FOLDER = ".staging";
constexpr std::array VIDEO_EXTENSIONS{".mov", ".mp4", ".webm"};
constexpr const char* PARTIAL_DOWNLOAD_EXTENSION = ".crdownload";
constexpr std::chrono::hours DAY{24};
constexpr std::array CATEGORIES{CATEGORY_ARCHIVED_DOWNLOAD, CATEGORY_STALE_PARTIAL_DOWNLOAD, CATEGORY_EXPIRED_GENERATION_EVIDENCE,
                                CATEGORY_EXPIRED_PUBLICATION_EVIDENCE};

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool is_video(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), ext) != VIDEO_EXTENSIONS.end();
}

// Regular files at any depth, links neither followed nor listed.
std::vector<fs::path> regular_files_below(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::is_directory(fs::symlink_status(folder))) return files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Real folders directly in `folder` (a link to a folder is none).
std::vector<fs::path> folders_in(const fs::path& folder) {
  std::vector<fs::path> found;
  if (!fs::is_directory(fs::symlink_status(folder))) return found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (fs::is_directory(entry.symlink_status())) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool older_than_days(const fs::path& path, int days) {
  return fs::last_write_time(path) < fs::file_time_type::clock::now() - days * DAY;
}

// The job a download belongs to: the first component of its path below `downloads`, or below
// ".staging" the second; a file directly in either belongs to no job.
std::optional<std::string> download_job_id(const fs::path& downloads, const fs::path& file) {
  const fs::path relative = file.lexically_relative(downloads);
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.size() < 2) return std::nullopt;
  if (parts[0] == STAGING_FOLDER) {
    if (parts.size() >= 3) return parts[1];
    return std::nullopt;
  }
  return parts[0];
}

bool identical_content(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  if (!left || !right) return false;
  std::vector<char> left_chunk(CLEANUP_COMPARISON_CHUNK_BYTES);
  std::vector<char> right_chunk(CLEANUP_COMPARISON_CHUNK_BYTES);
  for (;;) {
    left.read(left_chunk.data(), static_cast<std::streamsize>(left_chunk.size()));
    right.read(right_chunk.data(), static_cast<std::streamsize>(right_chunk.size()));
    const auto left_count = left.gcount();
    if (left_count != right.gcount()) return false;
    if (!std::equal(left_chunk.begin(), left_chunk.begin() + left_count, right_chunk.begin())) return false;
    if (left_count == 0 || !left || !right) break;
  }
  if (left.bad() || right.bad()) return false;
  return sha256_file_hex(a) == sha256_file_hex(b);
}

bool has_status(const LocalDatabase& database, const char* sql, const std::string& id) {
  return database.connect([&](RetryingConnection& conn) { return conn.execute(sql, {id}).fetchone().has_value(); });
}

}  // namespace

std::string joined_operations(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& label : labels) {
    if (!out.empty()) out += "、";
    out += label;
  }
  return out;
}

TreeStatistics regular_file_statistics(const fs::path& path) {
  TreeStatistics stats;
  const auto status = fs::symlink_status(path);
  if (fs::is_regular_file(status)) return {1, static_cast<std::int64_t>(fs::file_size(path))};
  for (const auto& file : regular_files_below(path)) {
    ++stats.files;
    stats.bytes += static_cast<std::int64_t>(fs::file_size(file));
  }
  return stats;
}

int validate_retention_days(int days) {
  if (days < MIN_EVIDENCE_RETENTION_DAYS || days > MAX_EVIDENCE_RETENTION_DAYS) throw ValidationError(RETENTION_RANGE_MESSAGE);
  return days;
}

LocalStorageService::LocalStorageService(fs::path data_root, LocalDatabase database)
    : data_root_(std::move(data_root)), database_(std::move(database)) {}

fs::path LocalStorageService::app_root() const { return data_root_ / "data" / "app"; }

std::vector<fs::path> LocalStorageService::download_videos() const {
  std::vector<fs::path> videos;
  for (const auto& file : regular_files_below(app_root() / "downloads")) {
    if (is_video(file)) videos.push_back(file);
  }
  return videos;
}

fs::path LocalStorageService::archived_asset_of(const std::string& job_id) const {
  const auto stored = database_.connect([&](RetryingConnection& conn) -> std::optional<std::string> {
    const auto row = conn.execute(
                             "SELECT a.stored_path FROM generation_jobs j JOIN video_assets a ON a.generation_job_id = j.id "
                             "WHERE j.id = ? AND j.status = 'completed' LIMIT 1",
                             {job_id})
                         .fetchone();
    if (!row) return std::nullopt;
    return row->values()[0].as_optional_text();
  });
  if (!stored || stored->empty() || stored->find('\0') != std::string::npos) return {};
  const fs::path raw(*stored);
  const fs::path asset = raw.is_absolute() ? raw : app_root() / raw;
  if (!path_is_within(app_root(), asset)) return {};
  return asset;
}

std::vector<CleanupCandidate> LocalStorageService::candidates(int generation_retention_days, int publication_retention_days) const {
  std::vector<CleanupCandidate> found;
  const fs::path downloads = app_root() / "downloads";
  for (const auto& file : download_videos()) {
    const auto job = download_job_id(downloads, file);
    if (!job) continue;
    const fs::path asset = archived_asset_of(*job);
    std::error_code error;
    if (asset.empty() || !fs::is_regular_file(asset, error)) continue;
    if (fs::file_size(asset) == fs::file_size(file)) found.push_back({file, CATEGORY_ARCHIVED_DOWNLOAD});
  }
  for (const auto& file : regular_files_below(downloads)) {
    if (lower_extension(file) == PARTIAL_DOWNLOAD_EXTENSION && older_than_days(file, 1)) {
      found.push_back({file, CATEGORY_STALE_PARTIAL_DOWNLOAD});
    }
  }
  const fs::path evidence = app_root() / "evidence";
  for (const auto& folder : folders_in(evidence)) {
    const std::string name = folder.filename().string();
    if (name == PUBLICATION_EVIDENCE_FOLDER) continue;
    if (older_than_days(folder, generation_retention_days) &&
        has_status(database_, "SELECT 1 FROM generation_jobs WHERE id = ? AND status = 'completed'", name)) {
      found.push_back({folder, CATEGORY_EXPIRED_GENERATION_EVIDENCE});
    }
  }
  for (const auto& folder : folders_in(evidence / PUBLICATION_EVIDENCE_FOLDER)) {
    if (older_than_days(folder, publication_retention_days) &&
        has_status(database_, "SELECT 1 FROM publication_tasks WHERE id = ? AND status IN ('manually_confirmed', 'cancelled')",
                   folder.filename().string())) {
      found.push_back({folder, CATEGORY_EXPIRED_PUBLICATION_EVIDENCE});
    }
  }
  return found;
}

ordered_json LocalStorageService::summary(int generation_retention_days, int publication_retention_days) const {
  validate_retention_days(generation_retention_days);
  validate_retention_days(publication_retention_days);
  const auto found = candidates(generation_retention_days, publication_retention_days);
  ordered_json answer;
  answer["generation_evidence_retention_days"] = generation_retention_days;
  answer["publication_evidence_retention_days"] = publication_retention_days;
  answer["active_operations"] = active_operations();
  answer["cleanup_blocked"] = false;
  for (const char* folder : {"downloads", "evidence", "videos"}) {
    const auto stats = regular_file_statistics(app_root() / folder);
    answer[folder] = ordered_json{{"files", stats.files}, {"bytes", stats.bytes}};
  }
  std::map<std::string, TreeStatistics> per_category;
  std::int64_t total = 0;
  std::size_t archived = 0;
  for (const auto& candidate : found) {
    const auto stats = regular_file_statistics(candidate.path);
    auto& sum = per_category[candidate.category];
    sum.files += stats.files;
    sum.bytes += stats.bytes;
    total += stats.bytes;
    if (candidate.category == CATEGORY_ARCHIVED_DOWNLOAD) ++archived;
  }
  ordered_json categories = ordered_json::object();
  for (const char* category : CATEGORIES) {
    const auto it = per_category.find(category);
    if (it != per_category.end()) categories[category] = ordered_json{{"files", it->second.files}, {"bytes", it->second.bytes}};
  }
  answer["reclaimable"] = ordered_json{{"bytes", total}, {"categories", std::move(categories)}};
  answer["protected"] = ordered_json{{"message", PROTECTED_MESSAGE},
                                     {"unarchived_download_files", static_cast<std::int64_t>(download_videos().size() - archived)}};
  return answer;
}

ordered_json LocalStorageService::cleanup(int generation_retention_days, int publication_retention_days) const {
  validate_retention_days(generation_retention_days);
  validate_retention_days(publication_retention_days);
  const fs::path downloads = app_root() / "downloads";
  std::map<std::string, std::int64_t> removed;
  for (const auto& candidate : candidates(generation_retention_days, publication_retention_days)) {
    const auto status = fs::symlink_status(candidate.path);
    if (!fs::exists(status)) continue;
    const std::int64_t bytes = regular_file_statistics(candidate.path).bytes;
    if (candidate.category == CATEGORY_ARCHIVED_DOWNLOAD) {
      const auto job = download_job_id(downloads, candidate.path);
      const fs::path asset = job ? archived_asset_of(*job) : fs::path();
      std::error_code error;
      if (asset.empty() || !fs::is_regular_file(asset, error) || !identical_content(candidate.path, asset)) continue;
    }
    if (fs::is_directory(status)) {
      fs::remove_all(candidate.path);
    } else {
      fs::remove(candidate.path);
    }
    removed[candidate.category] += bytes;
  }
  // Deepest first, so a folder emptied by its children's removal goes too.
  if (fs::is_directory(fs::symlink_status(downloads))) {
    std::vector<fs::path> folders;
    for (auto it = fs::recursive_directory_iterator(downloads); it != fs::recursive_directory_iterator(); ++it) {
      if (fs::is_directory(it->symlink_status())) folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end()); });
    for (const auto& folder : folders) {
      std::error_code error;
      if (fs::is_empty(folder, error) && !error) fs::remove(folder, error);
    }
  }
  ordered_json removed_answer = ordered_json::object();
  for (const char* category : CATEGORIES) removed_answer[category] = ordered_json{{"bytes", removed[category]}};
  ordered_json answer;
  answer["message"] = CLEANED_MESSAGE;
  answer["removed"] = std::move(removed_answer);
  answer["summary"] = summary(generation_retention_days, publication_retention_days);
  return answer;
}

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
