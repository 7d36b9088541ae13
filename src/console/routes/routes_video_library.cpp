// Video-library routes: marks, replacement and import, the lists, thumbnails made by the host's
// own console page, the video file for the player and its folder on the host. Answers never
// carry a local path except the replacement's, which names the new file as the store answers.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/lan_guard.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "console/routes/query_params.h"
#include "console/upload_stream.h"
#include "platform/process.h"
#include "store/repository.h"
#include "store/library/repository_video_assets.h"
#include "store/requests/console_requests.h"
#include "store/base/upload_sink.h"

namespace korv::console {

namespace {

constexpr const char* kThumbnailHostOnly = "视频封面只能由本机主控制台生成";
constexpr const char* kOpenFolderFailed = "无法打开本机视频文件夹";
constexpr const char* kUnnamedReplacement = "replacement.mp4";
constexpr const char* kUnnamedImport = "imported.mp4";

// The folder that holds the video, in the desktop's file manager, detached; false when the file
// manager cannot be started. It acts on the host's desktop whoever asked.
bool open_video_asset_folder(const std::filesystem::path& video_file) {
  return platform::open_folder(video_file.parent_path());
}

// One way for the three streamed uploads: the store opens the sink when the file part begins,
// so a request refused before it (or without a file) leaves no part file behind.
struct UploadInto {
  std::optional<UploadSink> sink;
  std::function<UploadSink()> begin;

  UploadSink& open() {
    sink.emplace(begin());
    return *sink;
  }
  StreamedForm read(UploadBody& body, const std::string& file_field, const std::vector<std::string>& required = {}) {
    return read_streamed_form(body, file_field, [this]() -> UploadSink& { return open(); }, required);
  }
};

std::string file_name_or(const StreamedForm& form, const char* fallback) {
  return form.file->filename.empty() ? fallback : form.file->filename;
}

void register_mark_routes(Routes& routes, ConsoleContext& context) {
  routes.post("/api/video-assets/{asset_id}/mark-published", [&context](const Request& request, Response& response) {
    const auto mark = schemas::parse_VideoAssetManualPublish(request.body);
    response.json(map_invalid(
        [&] { return context.repo().video_assets().mark_video_asset_published(request.path_param("asset_id"), mark); }));
  });
  routes.post_upload("/api/video-assets/{asset_id}/replace", [&context](const Request& request, UploadBody& body, Response& response) {
    const auto assets = context.repo().video_assets();
    UploadInto upload{{}, [&] { return assets.begin_video_upload(); }};
    const StreamedForm form = upload.read(body, "video");
    response.json(map_store_errors([&] {
      return assets.replace_video_asset_file(request.path_param("asset_id"), file_name_or(form, kUnnamedReplacement),
                                             form.file->content_type, *upload.sink);
    }));
  });
  routes.post("/api/video-assets/{asset_id}/reset", [&context](const Request& request, Response& response) {
    response.json(map_invalid([&] { return context.repo().video_assets().reset_video_asset_to_generated(request.path_param("asset_id")); }));
  });
  routes.post("/api/video-assets/{asset_id}/discard", [&context](const Request& request, Response& response) {
    response.json(map_invalid([&] { return context.repo().video_assets().discard_video_asset(request.path_param("asset_id")); }));
  });
}

void register_list_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/video-assets", [&context](const Request&, Response& response) {
    response.json(context.repo().video_assets().list_video_assets());
  });
  routes.get("/api/video-assets/page", [&context](const Request& request, Response& response) {
    const int page = int_query(request, "page", 1);
    const int page_size = int_query(request, "page_size", 20);
    const std::string status = text_query(request, "status", "all");
    response.json(map_invalid([&] { return context.repo().video_assets().list_video_assets_page(page, page_size, status); }));
  });
}

void register_thumbnail_routes(Routes& routes, ConsoleContext& context) {
  // Host-only: thumbnails are drawn by the host's own browser; another machine's console page
  // is never handed the work.
  routes.get("/api/video-assets/pending-thumbnails", [&context](const Request& request, Response& response) {
    const int limit = int_query(request, "limit", 1);
    if (!is_loopback_client(request.peer_address)) {
      response.json(nlohmann::json::array());
      return;
    }
    response.json(map_invalid([&] { return context.repo().video_assets().list_video_assets_needing_thumbnail(limit); }));
  });
  routes.get("/api/video-assets/{asset_id}/thumbnail", [&context](const Request& request, Response& response) {
    response.send_file(map_store_errors(
                           [&] { return context.repo().video_assets().get_video_asset_thumbnail_path(request.path_param("asset_id")); }),
                       "image/jpeg");
    response.set_header("Cache-Control", "private, max-age=3600");
  });
  routes.post_upload("/api/video-assets/{asset_id}/thumbnail", [&context](const Request& request, UploadBody& body, Response& response) {
    // Refused before a byte of the body is stored.
    if (!is_loopback_client(request.peer_address)) raise_http(403, kThumbnailHostOnly);
    const std::string asset_id = request.path_param("asset_id");
    const auto assets = context.repo().video_assets();
    UploadInto upload{{}, [&] { return assets.begin_thumbnail_upload(asset_id); }};
    const StreamedForm form = upload.read(body, "file");
    response.json(map_store_errors([&] { return assets.save_video_asset_thumbnail(asset_id, form.file->content_type, *upload.sink); }));
  });
}

void register_file_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/video-assets/{asset_id}/file", [&context](const Request& request, Response& response) {
    // Always "video/mp4": the console's player plays MOV and WebM files the same way.
    response.send_file(map_store_errors([&] { return context.repo().video_assets().get_video_asset_path(request.path_param("asset_id")); }),
                       "video/mp4");
    response.set_header("Cache-Control", "no-store, max-age=0");
  });
  routes.post("/api/video-assets/{asset_id}/open-folder", [&context](const Request& request, Response& response) {
    const auto video = map_store_errors([&] { return context.repo().video_assets().get_video_asset_path(request.path_param("asset_id")); });
    if (!open_video_asset_folder(video)) raise_http(422, kOpenFolderFailed);
    response.json(nlohmann::ordered_json{{"opened", true}});
  });
  routes.post_upload("/api/video-assets/import", [&context](const Request&, UploadBody& body, Response& response) {
    const auto assets = context.repo().video_assets();
    UploadInto upload{{}, [&] { return assets.begin_video_upload(); }};
    const StreamedForm form = upload.read(body, "video", {"product_id", "country", "language"});
    response.json(map_store_errors([&] {
      return assets.import_video_asset(*form.field("product_id"), *form.field("country"), *form.field("language"),
                                       file_name_or(form, kUnnamedImport), form.file->content_type, *upload.sink);
    }));
  });
}

}  // namespace

void register_video_library_routes(Routes& routes, ConsoleContext& context) {
  register_mark_routes(routes, context);
  register_list_routes(routes, context);
  register_thumbnail_routes(routes, context);
  register_file_routes(routes, context);
}

}  // namespace korv::console
