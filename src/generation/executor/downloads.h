#pragma once
// The file side of the extension downloads: which files count as a video the extension wrote,
// Chrome's default download folders and their bounded scan, the size and container checks
// (ffprobe when installed), the download timeline and manifests, and the profile's history of
// conversation addresses. Nothing here touches a page.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korv::generation {

inline constexpr std::int64_t MINIMUM_VALID_VIDEO_BYTES = 10240;
inline constexpr int HISTORY_ADDRESS_ROWS = 30;
inline constexpr std::size_t TIMELINE_ENTRIES_KEPT = 20;

using FileSet = std::set<std::filesystem::path>;
// Resolved path -> (size, modification time in ns).
using DownloadSnapshot = std::map<std::filesystem::path, std::pair<std::uintmax_t, std::int64_t>>;

// A regular file not ending in ".part" or ".crdownload" whose first bytes read and that has a
// video extension (".mov", ".webm", ".mp4", any case) or an MP4 or WebM header.
bool is_video_candidate(const std::filesystem::path& file);
// A video candidate in a shared folder: also needs a UUID name without extension, as the
// extension names its files; a plain ".mp4" there belongs to someone else.
bool is_default_folder_candidate(const std::filesystem::path& file);
bool is_uuid_name(const std::string& name);

// Regular files of `start` and of its subfolders down to `depth` levels below it, never leaving
// it; unreadable entries are skipped.
std::vector<std::filesystem::path> scan_folder(const std::filesystem::path& start, int depth);

// The newest video candidate directly in `folder` that is not excluded.
std::optional<std::filesystem::path> find_download_in_folder(const std::filesystem::path& folder,
                                                             const FileSet& excluded);
// The profile's download folder from its Preferences, else the user's XDG download folder
// (XDG_DOWNLOAD_DIR of ~/.config/user-dirs.dirs, else ~/Downloads); kept when it exists and is
// not the staging folder.
std::vector<std::filesystem::path> default_download_folders(const std::filesystem::path& profile_dir,
                                                            const std::filesystem::path& staging);
DownloadSnapshot snapshot_default_downloads(const std::vector<std::filesystem::path>& folders);
std::optional<std::filesystem::path> find_new_default_download(const std::vector<std::filesystem::path>& folders,
                                                               const DownloadSnapshot& snapshot,
                                                               const FileSet& excluded);

// Raise DoubaoExecutionError with the operator's message when the file is not a video.
void validate_video_container(const std::filesystem::path& file);
void validate_video_file(const std::filesystem::path& file);

// A name Chrome suggested, as a file name inside the flow's folder: every part before a "/" or
// "\\" is dropped; an empty name, "." or ".." takes `fallback`.
std::string safe_download_name(const std::string& suggested, const std::string& fallback);

struct RecoveryPlan {
  int rows_to_skip = 0;
  int downloads_to_start = 0;
};
RecoveryPlan recovery_download_plan(int requested, int existing, int ready_rows);

// UTF-8 JSON, indented by 2, non-ASCII kept, written whole (the parent is created).
void write_json_file(const std::filesystem::path& file, const nlohmann::ordered_json& value);
// Appends {at, phase, fields...} to the timeline of `task_id`, keeping the newest entries.
void append_download_timeline(const std::filesystem::path& file, const std::string& task_id,
                              const std::string& phase, const nlohmann::ordered_json& fields);

// Canonical conversation addresses in the profile's Chrome history (Default/History), newest
// visit first, at most HISTORY_ADDRESS_ROWS rows read; none on any database error.
std::vector<std::string> history_chat_addresses(const std::filesystem::path& profile_dir);

// "recovery-<sequence>-<index>" with three digits each.
std::string staged_stem(int sequence, int output_index);
std::string three_digits(int value);

}  // namespace korv::generation
