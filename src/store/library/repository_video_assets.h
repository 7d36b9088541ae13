#pragma once
// Video assets (repo.video_assets()): the library list with its status derived from open
// publication tasks, the operator's manual marks, thumbnails made by the host's browser, imported
// and replaced files, the paths the routes serve, and the two ledgers of the last days.
//
// Library answers never carry local paths, only availability flags and a file version text; the
// manual mark, reset and discard answer the stored row, and a replacement names its new file.
//
// Uploads: the route opens a sink (begin_video_upload / begin_thumbnail_upload), writes the
// multipart file part into it chunk by chunk as it arrives, and then hands the sink to the
// operation with the form's other fields. The sink's part file lies in a fixed staging folder, so
// no path is ever built from a form field before the store has checked it, and the fields may
// arrive in any order. The operation validates, moves the file to its place and registers it;
// whatever it refuses, the part file is removed (the sink removes it at the latest when it is
// destroyed). The std::istream overloads do the same for a stream read in 1 MiB blocks.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "store/repository.h"
#include "store/base/upload_sink.h"

namespace korv {

namespace schemas {
struct VideoAssetManualPublish;
}
class Row;
class RetryingConnection;

inline constexpr std::string_view MESSAGE_VIDEO_ASSET_NOT_FOUND = "视频资产不存在";
inline constexpr std::string_view MESSAGE_VIDEO_ASSETS_PAGE_INVALID = "分页参数无效";
inline constexpr std::string_view MESSAGE_VIDEO_STATUS_FILTER_INVALID = "视频状态筛选无效";
inline constexpr std::string_view MESSAGE_VIDEO_REPLACE_TASK_BLOCKS = "该视频已有进行中或已确认的发布任务，不能替换";

// The largest thumbnail the console may upload (2 MB).
inline constexpr std::uint64_t VIDEO_THUMBNAIL_MAX_BYTES = 2097152;
// Smaller uploads are refused as incomplete.
inline constexpr std::uint64_t VIDEO_UPLOAD_MIN_BYTES = 10240;

class VideoAssetFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // ---- operator marks (answer: the stored row, every column) ----------------------------------
  nlohmann::ordered_json mark_video_asset_published(std::string_view asset_id,
                                                    const schemas::VideoAssetManualPublish& request) const;
  nlohmann::ordered_json reset_video_asset_to_generated(std::string_view asset_id) const;
  nlohmann::ordered_json discard_video_asset(std::string_view asset_id) const;

  // ---- ledgers (days clamped to 7..31, ending today) ------------------------------------------
  nlohmann::ordered_json get_publication_summary(int days = 14) const;
  nlohmann::ordered_json get_generation_summary(int days = 14) const;

  // ---- library --------------------------------------------------------------------------------
  // Every library item, newest first.
  nlohmann::ordered_json list_video_assets() const;
  // {items, page, page_size, total, total_pages, status_counts, status}. Status filter: all,
  // generated, published, discarded, pending_publish, quality_checking or ready_to_publish.
  nlohmann::ordered_json list_video_assets_page(int page = 1, int page_size = 20,
                                                std::string_view status = "all") const;

  // ---- thumbnails -----------------------------------------------------------------------------
  // A sink for a thumbnail of the asset, in data/app/video-thumbnails; it keeps at most 2 MB + 1
  // byte, the rest is only counted.
  UploadSink begin_thumbnail_upload(std::string_view asset_id) const;
  // {id, thumbnail_available: true, thumbnail_version, thumbnail_status: "ready"}. The file is
  // replaced by one rename, so a reader sees the old or the new thumbnail.
  nlohmann::ordered_json save_video_asset_thumbnail(std::string_view asset_id, std::string_view content_type,
                                                    UploadSink& upload) const;
  nlohmann::ordered_json save_video_asset_thumbnail(std::string_view asset_id, std::string_view content_type,
                                                    std::istream& stream) const;
  // Marks "failed" the oldest pending assets (up to `limit`) whose video file is gone; answers the
  // number marked. First step of the console start-up recovery.
  int mark_missing_video_asset_thumbnail_sources(int limit = 2000) const;
  // Up to `limit` (1..4) pending assets whose video exists and whose thumbnail file does not.
  nlohmann::ordered_json list_video_assets_needing_thumbnail(int limit = 1) const;
  std::filesystem::path get_video_asset_thumbnail_path(std::string_view asset_id) const;

  // ---- files ----------------------------------------------------------------------------------
  // A sink for a video upload (import or replacement), in data/app/videos/.uploads.
  UploadSink begin_video_upload() const;
  // The new asset's library item. The file goes to data/app/videos/imported/<product id>/
  // <asset id><extension>, the folder built from the stored product id.
  nlohmann::ordered_json import_video_asset(std::string_view product_id, std::string_view country,
                                            std::string_view language, std::string_view file_name,
                                            std::string_view content_type, UploadSink& upload) const;
  nlohmann::ordered_json import_video_asset(std::string_view product_id, std::string_view country,
                                            std::string_view language, std::string_view file_name,
                                            std::string_view content_type, std::istream& stream) const;
  std::filesystem::path get_video_asset_path(std::string_view asset_id) const;
  // {id, stored_path (the new file), file_available: true, file_version}.
  nlohmann::ordered_json replace_video_asset_file(std::string_view asset_id, std::string_view file_name,
                                                  std::string_view content_type, UploadSink& upload) const;
  nlohmann::ordered_json replace_video_asset_file(std::string_view asset_id, std::string_view file_name,
                                                  std::string_view content_type, std::istream& stream) const;

  // ---- shared helpers -------------------------------------------------------------------------
  // `_video_asset_response`: a row of the library query (below) as a library item.
  nlohmann::ordered_json video_asset_response(const Row& row) const;
  // `_validate_replacement_video`: at least 10240 bytes and an MP4/MOV or WebM signature.
  static void validate_replacement_video(const std::filesystem::path& path);
  // `_video_file_version`: "<mtime ns>-<size>", empty for a missing file.
  static std::string video_file_version(const std::filesystem::path& path);
  // `_effective_video_asset_status_sql`: the derived status of the asset row named `alias`.
  static std::string effective_video_asset_status_sql(std::string_view alias = "va");
  // Thumbnail file name key: SHA-256 of the asset id.
  static std::string thumbnail_key(std::string_view asset_id);

  // A stored path as a file of this data root (a relative path counts from data/app).
  std::filesystem::path stored_file(const std::string& stored) const;

  std::filesystem::path videos_root() const { return ctx().app_root() / "videos"; }
  std::filesystem::path upload_staging_root() const { return videos_root() / ".uploads"; }
  std::filesystem::path thumbnails_root() const { return ctx().app_root() / "video-thumbnails"; }
  std::filesystem::path downloads_root() const { return ctx().app_root() / "downloads"; }
  // Removes the upload part files of uploads that never finished (a crash mid-upload); answers
  // how many. Only parts last changed before `before`, so an upload under way is left alone.
  int remove_upload_leftovers(std::filesystem::file_time_type before) const;

 private:
  nlohmann::ordered_json asset_row(RetryingConnection& conn, std::string_view asset_id) const;
};

}  // namespace korv
