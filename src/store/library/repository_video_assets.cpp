#include "store/library/repository_video_assets.h"

#include "store/base/paging.h"

#include <algorithm>
#include <istream>

#include "store/base/crypto.h"
#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/base/ids.h"
#include "store/db/row_json.h"
#include "store/requests/console_requests.h"
#include "store/base/text.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

VideoAssetFamily SchedulerRepository::video_assets() const { return VideoAssetFamily(shared_context()); }

namespace {

constexpr const char* OPEN_TASK_STATUSES = "('draft', 'preparing', 'filling', 'ready_for_manual_publish', 'attention')";

bool has_open_publication_task(RetryingConnection& conn, std::string_view asset_id) {
  return !conn
              .execute(std::string("SELECT 1 FROM publication_tasks WHERE video_asset_id = ? AND status IN ") +
                           OPEN_TASK_STATUSES + " LIMIT 1",
                       {asset_id})
              .empty();
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The task group's publication reference as a mapping; anything else reads as an empty one.
ordered_json parsed_reference(const std::optional<std::string>& stored) {
  if (!stored) return ordered_json::object();
  ordered_json parsed = ordered_json::parse(*stored, nullptr, false);
  return parsed.is_object() ? parsed : ordered_json::object();
}

// The library query: every asset column, the product name, the group's reference and the derived
// status, newest first.
std::string library_query(const std::string& where_derived, const std::string& tail) {
  return "SELECT * FROM (SELECT va.*, COALESCE(p.name, '') AS product_name, "
         "tg.publication_reference AS group_publication_reference, " +
         VideoAssetFamily::effective_video_asset_status_sql("va") +
         " AS effective_status, va.rowid AS asset_rowid FROM video_assets va "
         "LEFT JOIN products p ON p.id = va.product_id "
         "LEFT JOIN generation_jobs gj ON gj.id = va.generation_job_id "
         "LEFT JOIN task_groups tg ON tg.id = gj.task_group_id) " +
         where_derived + " ORDER BY created_at DESC, asset_rowid DESC" + tail;
}

std::string normalized_content_type(std::string_view content_type) {
  std::string value(content_type);
  const auto semicolon = value.find(';');
  if (semicolon != std::string::npos) value.resize(semicolon);
  return text::to_lower_ascii(text::trim(value));
}

}  // namespace

std::string VideoAssetFamily::effective_video_asset_status_sql(std::string_view alias) {
  const std::string a(alias);
  return "CASE WHEN " + a + ".status = 'generated' AND EXISTS (SELECT 1 FROM publication_tasks qt "
         "WHERE qt.video_asset_id = " + a + ".id AND qt.quality_status IN ('submission_pending', 'checking') "
         "AND qt.status <> 'cancelled') THEN 'quality_checking' "
         "WHEN " + a + ".status = 'generated' AND EXISTS (SELECT 1 FROM publication_tasks ot "
         "WHERE ot.video_asset_id = " + a + ".id AND ot.status IN " + OPEN_TASK_STATUSES +
         ") THEN 'pending_publish' ELSE " + a + ".status END";
}

std::string VideoAssetFamily::video_file_version(const fs::path& path) { return file_version_text(path); }

std::string VideoAssetFamily::thumbnail_key(std::string_view asset_id) { return sha256_hex(asset_id); }

fs::path VideoAssetFamily::stored_file(const std::string& stored) const {
  if (stored.empty()) return {};
  const fs::path path(stored);
  return path.is_absolute() ? path : ctx().app_root() / path;
}

ordered_json VideoAssetFamily::asset_row(RetryingConnection& conn, std::string_view asset_id) const {
  auto row = conn.execute("SELECT * FROM video_assets WHERE id = ?", {asset_id}).fetchone();
  if (!row) throw NotFoundError(std::string(MESSAGE_VIDEO_ASSET_NOT_FOUND));
  return row_to_json(*row);
}

ordered_json VideoAssetFamily::video_asset_response(const Row& row) const {
  const fs::path video = stored_file(row.text("stored_path"));
  const fs::path thumbnail = stored_file(row.text("thumbnail_path"));
  const bool derived = row.has("effective_status");
  ordered_json item;
  item["id"] = row.text("id");
  item["product_id"] = row.text("product_id");
  item["product_name"] = row.has("product_name") ? row.text("product_name") : std::string();
  item["generation_job_id"] = sql_value_to_json(row["generation_job_id"]);
  item["country"] = row.text("country");
  item["language"] = row.text("language");
  item["status"] = derived ? row.text("effective_status") : row.text("status");
  item["created_at"] = row.text("created_at");
  item["published_at"] = sql_value_to_json(row["published_at"]);
  item["source_type"] = row.text("source_type");
  item["original_filename"] = row.text("original_filename");
  item["thumbnail_status"] = row.text("thumbnail_status");
  if (derived) {
    item["auto_queue_state"] = row.text("auto_queue_state");
    item["auto_queue_message"] = row.text("auto_queue_message");
    item["publication_reference"] = parsed_reference(row.optional_text("group_publication_reference"));
  } else {
    item["publication_reference"] = ordered_json::object();
  }
  item["file_available"] = file_exists(video);
  item["file_version"] = video_file_version(video);
  item["thumbnail_available"] = file_exists(thumbnail);
  item["thumbnail_version"] = video_file_version(thumbnail);
  return item;
}

// ---- operator marks ------------------------------------------------------------------------------

ordered_json VideoAssetFamily::mark_video_asset_published(std::string_view asset_id,
                                                          const schemas::VideoAssetManualPublish&) const {
  // The external address and video id of the request are not stored.
  return db().connect_immediate([&](RetryingConnection& conn) {
    if (has_open_publication_task(conn, asset_id))
      throw ValidationError("该视频已有待发布任务；请在发布任务中完成或取消后再手工标记");
    const auto changed = conn.execute(
        "UPDATE video_assets SET status = 'published', published_store_id = NULL, published_at = ? "
        "WHERE id = ? AND status IN ('generated', 'published')",
        {ctx().now_iso(), asset_id});
    if (changed.rowcount() == 0) throw ValidationError("已废弃的视频请先恢复为已生成后再标记发布");
    return asset_row(conn, asset_id);
  });
}

ordered_json VideoAssetFamily::reset_video_asset_to_generated(std::string_view asset_id) const {
  return db().connect([&](RetryingConnection& conn) {
    const auto changed = conn.execute(
        "UPDATE video_assets SET status = 'generated', published_store_id = NULL, published_at = NULL "
        "WHERE id = ? AND status IN ('published', 'discarded')",
        {asset_id});
    if (changed.rowcount() == 0) throw ValidationError("只有已发布或已废弃的视频可以恢复为已生成");
    return asset_row(conn, asset_id);
  });
}

ordered_json VideoAssetFamily::discard_video_asset(std::string_view asset_id) const {
  return db().connect_immediate([&](RetryingConnection& conn) {
    if (has_open_publication_task(conn, asset_id))
      throw ValidationError("该视频已有待发布任务；请先取消或处理发布任务");
    const auto changed = conn.execute(
        "UPDATE video_assets SET status = 'discarded', published_store_id = NULL, published_at = NULL "
        "WHERE id = ? AND status IN ('generated', 'published')",
        {asset_id});
    if (changed.rowcount() == 0) throw ValidationError("该视频已废弃或不存在");
    return asset_row(conn, asset_id);
  });
}

// ---- library -------------------------------------------------------------------------------------

ordered_json VideoAssetFamily::list_video_assets() const {
  const auto rows = db().connect([&](RetryingConnection& conn) { return conn.execute(library_query("", "")).fetchall(); });
  ordered_json items = ordered_json::array();
  for (const Row& row : rows) items.push_back(video_asset_response(row));
  return items;
}

ordered_json VideoAssetFamily::list_video_assets_page(int page, int page_size, std::string_view status) const {
  check_page_request(page, page_size);
  static const std::vector<std::string_view> filters = {"all",       "discarded",       "generated",       "published",
                                                        "pending_publish", "quality_checking", "ready_to_publish"};
  if (std::find(filters.begin(), filters.end(), status) == filters.end())
    throw ValidationError(std::string(MESSAGE_VIDEO_STATUS_FILTER_INVALID));

  std::string where;
  SqlParams filter_params;
  if (status == "ready_to_publish") {
    where = "WHERE effective_status IN ('generated', 'pending_publish')";
  } else if (status != "all") {
    where = "WHERE effective_status = ?";
    filter_params.push_back(status);
  }

  struct Page {
    PageWindow window;
    std::vector<Row> rows;
    ordered_json counts = ordered_json::object();
  };
  const Page result = db().connect([&](RetryingConnection& conn) {
    Page out;
    out.window = page_window(
        page, page_size,
        conn.execute("SELECT COUNT(*) FROM (" + library_query(where, "") + ")", filter_params).rows().at(0)[0].as_int());
    SqlParams params = filter_params;
    params.push_back(page_size);
    params.push_back(out.window.offset());
    out.rows = conn.execute(library_query(where, " LIMIT ? OFFSET ?"), params).fetchall();
    for (const Row& row : conn.execute("SELECT " + effective_video_asset_status_sql("va") +
                                       " AS derived, COUNT(*) AS n FROM video_assets va GROUP BY derived "
                                       "ORDER BY derived"))
      out.counts[row.text("derived")] = row.integer("n");
    return out;
  });

  ordered_json answer;
  ordered_json items = ordered_json::array();
  for (const Row& row : result.rows) items.push_back(video_asset_response(row));
  answer["items"] = std::move(items);
  answer["page"] = result.window.page;
  answer["page_size"] = result.window.page_size;
  answer["total"] = result.window.total;
  answer["total_pages"] = result.window.total_pages;
  answer["status_counts"] = result.counts;
  answer["status"] = std::string(status);
  return answer;
}

// ---- thumbnails ----------------------------------------------------------------------------------

UploadSink VideoAssetFamily::begin_thumbnail_upload(std::string_view asset_id) const {
  return UploadSink(thumbnails_root() / ("." + thumbnail_key(asset_id) + "-" + new_record_id() + ".part"),
                    VIDEO_THUMBNAIL_MAX_BYTES + 1);
}

ordered_json VideoAssetFamily::save_video_asset_thumbnail(std::string_view asset_id, std::string_view content_type,
                                                          UploadSink& upload) const {
  try {
    if (!text::trim(content_type).empty()) {
      const std::string type = normalized_content_type(content_type);
      if (type != "image/jpg" && type != "image/jpeg") throw ValidationError("封面必须是 JPEG 图片");
    }
    if (upload.received() == 0) throw ValidationError("封面图片为空");
    if (upload.received() > VIDEO_THUMBNAIL_MAX_BYTES) throw ValidationError("封面图片不能超过 2 MB");
    if (upload.head(3) != std::string("\xFF\xD8\xFF", 3)) throw ValidationError("封面不是有效的 JPEG 图片");
    db().connect([&](RetryingConnection& conn) {
      if (conn.execute("SELECT 1 FROM video_assets WHERE id = ?", {asset_id}).empty())
        throw NotFoundError(std::string(MESSAGE_VIDEO_ASSET_NOT_FOUND));
    });

    const fs::path target = thumbnails_root() / (thumbnail_key(asset_id) + ".jpg");
    upload.move_to(target);  // flushed to disk first, then one rename over the old file
    db().connect([&](RetryingConnection& conn) {
      conn.execute(
          "UPDATE video_assets SET thumbnail_status = 'ready', thumbnail_path = ?, thumbnail_error = '' WHERE id = ?",
          {target.string(), asset_id});
    });
    ordered_json answer;
    answer["id"] = std::string(asset_id);
    answer["thumbnail_available"] = true;
    answer["thumbnail_version"] = video_file_version(target);
    answer["thumbnail_status"] = "ready";
    return answer;
  } catch (...) {
    upload.discard();
    throw;
  }
}

ordered_json VideoAssetFamily::save_video_asset_thumbnail(std::string_view asset_id, std::string_view content_type,
                                                          std::istream& stream) const {
  UploadSink upload = begin_thumbnail_upload(asset_id);
  upload.write_from(stream);
  return save_video_asset_thumbnail(asset_id, content_type, upload);
}

int VideoAssetFamily::mark_missing_video_asset_thumbnail_sources(int limit) const {
  if (limit < 1) throw ValidationError("封面清理数量无效");
  const auto rows = db().connect([&](RetryingConnection& conn) {
    return conn
        .execute("SELECT id, stored_path FROM video_assets WHERE thumbnail_status = 'pending' "
                 "ORDER BY created_at, rowid LIMIT ?",
                 {limit})
        .fetchall();
  });
  std::vector<std::string> missing;
  for (const Row& row : rows)
    if (!file_exists(stored_file(row.text("stored_path")))) missing.push_back(row.text("id"));
  if (missing.empty()) return 0;
  return db().connect([&](RetryingConnection& conn) {
    int changed = 0;
    for (const std::string& id : missing)
      changed += static_cast<int>(
          conn.execute("UPDATE video_assets SET thumbnail_status = 'failed', "
                       "thumbnail_error = '本机视频文件已不存在，无法生成封面' "
                       "WHERE id = ? AND thumbnail_status = 'pending'",
                       {id})
              .rowcount());
    return changed;
  });
}

ordered_json VideoAssetFamily::list_video_assets_needing_thumbnail(int limit) const {
  if (limit < 1 || limit > 4) throw ValidationError("封面补全数量无效");
  const int window = std::max(64, 16 * limit);
  const auto rows = db().connect([&](RetryingConnection& conn) {
    return conn
        .execute("SELECT va.*, COALESCE(p.name, '') AS product_name FROM video_assets va "
                 "LEFT JOIN products p ON p.id = va.product_id WHERE va.thumbnail_status = 'pending' "
                 "ORDER BY va.created_at DESC, va.rowid DESC LIMIT ?",
                 {window})
        .fetchall();
  });
  ordered_json items = ordered_json::array();
  for (const Row& row : rows) {
    if (static_cast<int>(items.size()) >= limit) break;
    if (!file_exists(stored_file(row.text("stored_path")))) continue;
    // The row's own thumbnail: after a replacement the old picture may still lie under the key.
    if (file_exists(stored_file(row.text("thumbnail_path")))) continue;
    items.push_back(video_asset_response(row));
  }
  return items;
}

fs::path VideoAssetFamily::get_video_asset_thumbnail_path(std::string_view asset_id) const {
  const auto row = db().connect([&](RetryingConnection& conn) {
    return conn
        .execute("SELECT thumbnail_path FROM video_assets WHERE id = ? AND thumbnail_status = 'ready' "
                 "AND thumbnail_path <> ''",
                 {asset_id})
        .fetchone();
  });
  if (!row) throw NotFoundError("视频封面尚未生成");
  const fs::path path = stored_file(row->text("thumbnail_path"));
  if (!path_is_within(thumbnails_root(), path) || path_is_within(path, thumbnails_root()))
    throw ValidationError("视频封面路径无效");
  if (!file_exists(path)) throw NotFoundError("视频封面尚未写入本机");
  return path;
}

// ---- files ---------------------------------------------------------------------------------------

UploadSink VideoAssetFamily::begin_video_upload() const {
  return UploadSink(upload_staging_root() / (new_record_id() + ".part"));
}

int VideoAssetFamily::remove_upload_leftovers(fs::file_time_type before) const {
  std::error_code ec;
  if (!fs::is_directory(upload_staging_root(), ec)) return 0;
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(upload_staging_root())) {
    if (entry.is_symlink() || !entry.is_regular_file() || entry.path().extension() != ".part") continue;
    if (entry.last_write_time() >= before) continue;
    fs::remove(entry.path());
    ++removed;
  }
  return removed;
}

fs::path VideoAssetFamily::get_video_asset_path(std::string_view asset_id) const {
  const auto row = db().connect([&](RetryingConnection& conn) {
    return conn.execute("SELECT stored_path FROM video_assets WHERE id = ?", {asset_id}).fetchone();
  });
  if (!row) throw NotFoundError(std::string(MESSAGE_VIDEO_ASSET_NOT_FOUND));
  const fs::path path = stored_file(row->text("stored_path"));
  if (path.empty() || !path_is_within(ctx().app_root(), path) || path_is_within(path, ctx().app_root()))
    throw ValidationError("视频文件路径无效");
  // Videos lie in the library or the download folders. A row that a restore or a move brought
  // in may name any file of data/app (the database, the provider keys): none of those is served.
  const bool in_library = path_strictly_within(videos_root(), path) && !path_is_within(upload_staging_root(), path);
  if (!in_library && !path_strictly_within(downloads_root(), path)) throw NotFoundError("视频文件尚未写入本机");
  if (!file_exists(path)) throw NotFoundError("视频文件尚未写入本机");
  return path;
}

}  // namespace korv
