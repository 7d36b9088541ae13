// Imported and replaced video files. Both arrive through an upload sink whose part file lies in the
// fixed staging folder; only after the checks is the file moved into a folder built from stored
// ids, never from the form's text.
#include <fstream>
#include <istream>

#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/base/ids.h"
#include "store/library/repository_video_assets.h"
#include "store/db/row_json.h"
#include "store/base/text.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The lower-cased last extension of an uploaded file name when it is one of the video kinds.
std::optional<std::string> video_extension(std::string_view file_name) {
  const std::string base = last_path_component(file_name);
  const auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string extension = text::to_lower_ascii(base.substr(dot));
  if (extension == ".mov" || extension == ".mp4" || extension == ".webm") return extension;
  return std::nullopt;
}

void check_video_content_type(std::string_view content_type) {
  const std::string type = text::to_lower_ascii(text::trim(content_type));
  if (!type.empty() && type.rfind("video/", 0) != 0) throw ValidationError("上传文件不是视频格式");
}

void remove_quietly(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The folder below `base` for a stored id; refuses anything that would not be a direct child.
fs::path child_folder(const fs::path& base, const std::string& id) {
  const fs::path folder = base / id;
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos || !path_is_within(base, folder) ||
      path_is_within(folder, base))
    throw ValidationError("视频文件路径无效");
  return folder;
}

}  // namespace

void VideoAssetFamily::validate_replacement_video(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
  if (ec || size < VIDEO_UPLOAD_MIN_BYTES) throw ValidationError("上传视频过小或未完整上传");
  std::ifstream in(path, std::ios::binary);
  std::string head(32, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  const bool iso_media = head.substr(0, 16).find("ftyp") != std::string::npos;  // MP4 and MOV
  const bool webm = head.rfind(std::string("\x1A\x45\xDF\xA3", 4), 0) == 0;
  if (!iso_media && !webm) throw ValidationError("上传文件不是可识别的 MP4、MOV 或 WebM 视频");
}

// ---- import --------------------------------------------------------------------------------------

ordered_json VideoAssetFamily::import_video_asset(std::string_view product_id, std::string_view country,
                                                  std::string_view language, std::string_view file_name,
                                                  std::string_view content_type, UploadSink& upload) const {
  fs::path target;
  try {
    const auto extension = video_extension(file_name);
    if (!extension) throw ValidationError("仅支持 MP4、MOV 或 WebM 视频");
    check_video_content_type(content_type);
    const std::string product = text::trim(product_id);
    const std::string country_name = text::trim(country);
    const std::string language_name = text::trim(language);
    if (product.empty() || country_name.empty() || language_name.empty())
      throw ValidationError("商品、国家和语言不能为空");

    upload.finish();
    validate_replacement_video(upload.part_path());
    const std::string file_hash = upload.sha256_hex();
    const std::string asset_id = ctx().new_id();

    // The product is checked, the file moved and the row inserted under the write lock, so the
    // product cannot vanish between the check and the insert.
    db().connect_immediate([&](RetryingConnection& conn) {
      const auto stored = conn.execute("SELECT id FROM products WHERE id = ?", {product}).fetchone();
      if (!stored) throw NotFoundError("商品不存在");
      if (!conn.execute("SELECT 1 FROM video_assets WHERE product_id = ? AND country = ? AND language = ? "
                        "AND file_hash = ? LIMIT 1",
                        {product, country_name, language_name, file_hash})
               .empty())
        throw ValidationError("该商品、国家和语言下已经导入过相同视频");
      const fs::path folder = child_folder(videos_root() / "imported", stored->text("id"));
      fs::create_directories(folder);
      target = folder / (asset_id + *extension);
      upload.move_to(target);
      const std::string now = ctx().now_iso();
      conn.execute(
          "INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, language, "
          "status, created_at, source_type, original_filename, file_hash, imported_at) "
          "VALUES (?, ?, NULL, 1, ?, ?, ?, 'generated', ?, 'imported', ?, ?, ?)",
          {asset_id, stored->text("id"), target.string(), country_name, language_name, now,
           text::sanitize_utf8(last_path_component(file_name)), file_hash, now});
    });
    target.clear();  // registered now: never removed from here on

    const auto row = db().connect([&](RetryingConnection& conn) {
      return conn.execute(
                     "SELECT * FROM (SELECT va.*, COALESCE(p.name, '') AS product_name, "
                     "NULL AS group_publication_reference, " +
                         effective_video_asset_status_sql("va") +
                         " AS effective_status FROM video_assets va LEFT JOIN products p ON p.id = va.product_id "
                         "WHERE va.id = ?)",
                     {asset_id})
          .fetchone();
    });
    if (!row) throw NotFoundError(std::string(MESSAGE_VIDEO_ASSET_NOT_FOUND));
    return video_asset_response(*row);
  } catch (...) {
    upload.discard();
    remove_quietly(target);
    throw;
  }
}

ordered_json VideoAssetFamily::import_video_asset(std::string_view product_id, std::string_view country,
                                                  std::string_view language, std::string_view file_name,
                                                  std::string_view content_type, std::istream& stream) const {
  UploadSink upload = begin_video_upload();
  upload.write_from(stream);
  return import_video_asset(product_id, country, language, file_name, content_type, upload);
}

// ---- replacement ---------------------------------------------------------------------------------

ordered_json VideoAssetFamily::replace_video_asset_file(std::string_view asset_id, std::string_view file_name,
                                                        std::string_view content_type, UploadSink& upload) const {
  // Tasks that have started, or that were confirmed, keep the file they were made with.
  static const std::string blocking_task =
      "EXISTS (SELECT 1 FROM publication_tasks WHERE video_asset_id = video_assets.id AND status IN "
      "('preparing', 'filling', 'ready_for_manual_publish', 'manually_confirmed'))";
  auto refuse_state = [&](RetryingConnection& conn) {
    const auto row = conn.execute("SELECT status, " + blocking_task + " AS blocked FROM video_assets WHERE id = ?",
                                  {asset_id})
                         .fetchone();
    if (!row) throw NotFoundError(std::string(MESSAGE_VIDEO_ASSET_NOT_FOUND));
    if (row->text("status") != "generated")
      throw ValidationError("只有“已生成”视频可以替换；已发布或已废弃视频请先重置为已生成");
    if (row->integer("blocked")) throw ValidationError(std::string(MESSAGE_VIDEO_REPLACE_TASK_BLOCKS));
  };

  fs::path target;
  try {
    const auto extension = video_extension(file_name);
    if (!extension) throw ValidationError("只支持 MP4、MOV 或 WebM 视频");
    check_video_content_type(content_type);

    const std::string product_id = db().connect([&](RetryingConnection& conn) {
      refuse_state(conn);
      return conn.execute("SELECT product_id FROM video_assets WHERE id = ?", {asset_id}).rows().at(0).text("product_id");
    });
    const fs::path previous = get_video_asset_path(asset_id);

    upload.finish();
    validate_replacement_video(upload.part_path());
    const fs::path folder = child_folder(videos_root() / "manual-replacements", product_id);
    fs::create_directories(folder);
    target = folder / (std::string(asset_id) + "-" + random_hex(4) + *extension);
    upload.move_to(target);

    // The state may have moved since the first check: the switch repeats it and, when it no longer
    // holds, the new file goes and the current reason is reported.
    db().connect([&](RetryingConnection& conn) {
      const auto changed = conn.execute(
          // The library shows the replacement's own name, not the one it replaced.
          "UPDATE video_assets SET stored_path = ?, original_filename = ?, thumbnail_status = 'pending', "
          "thumbnail_path = '', thumbnail_error = '' WHERE id = ? AND status = 'generated' AND NOT " +
              blocking_task,
          {target.string(), text::sanitize_utf8(last_path_component(file_name)), asset_id});
      if (changed.rowcount() == 1) return;
      refuse_state(conn);
      throw ValidationError(std::string(MESSAGE_VIDEO_REPLACE_TASK_BLOCKS));
    });

    const fs::path stored = target;
    target.clear();  // registered now: never removed from here on
    try {
      ctx().move_to_trash(previous, "videos");
    } catch (const fs::filesystem_error&) {
      // The asset already points at the new file; a previous file that cannot be moved stays.
    }

    ordered_json answer;
    answer["id"] = std::string(asset_id);
    answer["stored_path"] = stored.string();
    answer["file_available"] = true;
    answer["file_version"] = video_file_version(stored);
    return answer;
  } catch (...) {
    upload.discard();
    remove_quietly(target);
    throw;
  }
}

ordered_json VideoAssetFamily::replace_video_asset_file(std::string_view asset_id, std::string_view file_name,
                                                        std::string_view content_type, std::istream& stream) const {
  UploadSink upload = begin_video_upload();
  upload.write_from(stream);
  return replace_video_asset_file(asset_id, file_name, content_type, upload);
}

}  // namespace korv
