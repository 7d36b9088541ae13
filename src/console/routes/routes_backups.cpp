// Backup routes: the package list, a new package, download and deletion of one, and the restore
// of a saved or an uploaded package behind the restore guard. The upload is streamed into its
// work folder as it arrives and refused as soon as it passes the size limit.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "console/backup_service.h"
#include "console/context.h"
#include "console/http.h"
#include "console/restore_guard.h"
#include "console/routes/route_errors.h"
#include "console/routes/query_params.h"
#include "console/routes/route_families.h"
#include "store/requests/request_models.h"

namespace korv::console {

namespace {

constexpr const char* kCreateFailed = "创建本地备份失败：";
constexpr const char* kDeleted = "本机备份已删除";
constexpr const char* kUploadField = "backup";
constexpr const char* kUnnamedUpload = "backup.zip";

// A package that cannot be located is not found, whatever the reason.
template <class F>
decltype(auto) map_backup_not_found(F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const BackupError& error) {
    throw HttpError(404, error.what());
  }
}

// "attachment" with the name as given (percent-encoded UTF-8) and a plain ASCII fallback.
std::string attachment_header(const std::string& name) {
  std::string fallback;
  std::string encoded;
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = std::isalnum(byte) != 0 || c == '.' || c == '-' || c == '_';
    fallback.push_back(plain ? c : '_');
    if (plain) {
      encoded.push_back(c);
    } else {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 15];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

void register_package_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/backups", [&context](const Request&, Response& response) { response.json(context.backups().list_backups()); });
  routes.post("/api/backups", [&context](const Request& request, Response& response) {
    const bool include_profiles = bool_query(request, "include_profiles");
    const bool include_tasks = bool_query(request, "include_tasks");
    try {
      response.json(context.backups().create_backup(include_profiles, include_tasks, LABEL_MANUAL), 201);
    } catch (const BackupWriteError& error) {
      raise_http(500, std::string(kCreateFailed) + error.what());
    } catch (const std::system_error& error) {
      // File-system errors: the filesystem library's and the system's own.
      raise_http(500, std::string(kCreateFailed) + error.what());
    }
  });
  routes.get("/api/backups/{backup_name}/download", [&context](const Request& request, Response& response) {
    const std::string name = request.path_param("backup_name");
    response.send_file(map_backup_not_found([&] { return context.backups().get_backup_path(name); }), "application/zip");
    response.set_header("Content-Disposition", attachment_header(name));
  });
  routes.del("/api/backups/{backup_name}", [&context](const Request& request, Response& response) {
    map_backup_not_found([&] { context.backups().delete_backup(request.path_param("backup_name")); });
    response.json(nlohmann::json{{"message", kDeleted}});
  });
}

void register_restore_routes(Routes& routes, ConsoleContext& context) {
  routes.post("/api/backups/{backup_name}/restore", [&context](const Request& request, Response& response) {
    const std::string name = request.path_param("backup_name");
    response.json(map_invalid([&] {
      return guarded_restore(context, [&] { return context.backups().restore_saved_backup(name); }, response);
    }));
  });
  routes.post_upload("/api/backups/restore-upload", [&context](const Request&, UploadBody& body, Response& response) {
    std::unique_ptr<BackupUpload> upload;
    bool seen = false;
    map_invalid([&] {
      body.read_parts([&](const UploadPart& part) -> UploadBody::PartReceiver {
        if (part.name != kUploadField || seen) return nullptr;
        seen = true;
        upload = context.backups().begin_upload(part.filename.empty() ? kUnnamedUpload : part.filename);
        return [&upload](std::string_view chunk) { upload->write(chunk); };
      });
    });
    if (!upload) {
      throw schemas::RequestValidationError(
          {schemas::Failure{"missing", {schemas::LocPart{std::string("body")}, schemas::LocPart{std::string(kUploadField)}}, "Field required"}});
    }
    response.json(map_invalid([&] {
      return guarded_restore(context, [&] { return context.backups().restore_uploaded_backup(*upload); }, response);
    }));
  });
}

}  // namespace

void register_backup_routes(Routes& routes, ConsoleContext& context) {
  register_package_routes(routes, context);
  register_restore_routes(routes, context);
}

}  // namespace korv::console
