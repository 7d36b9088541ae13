#pragma once
// The reviewed build of the outside "豆包视频去水印" download extension, pinned in a record
// delivered under the resource root, and the report on the copy installed in a profile.
// The program never ships or alters the extension; a copy that differs from the record only
// warns, because the worker checks at run time that Chrome loaded the extension's panel.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korv {

inline constexpr std::string_view MANAGED_EXTENSION_RECORD_NAME = "doubao_watermark_extension.json";
inline constexpr std::string_view MANAGED_EXTENSION_INCOMPLETE_MESSAGE = "去水印扩展校验配置不完整";

// A record with a member missing, not text or blank.
class ManagedExtensionConfigError : public std::runtime_error {
 public:
  ManagedExtensionConfigError() : std::runtime_error(std::string(MANAGED_EXTENSION_INCOMPLETE_MESSAGE)) {}
};

// Every field trimmed and non-blank.
struct ManagedExtensionSpec {
  std::string extension_id;
  std::string approved_version;
  std::string approved_bundle_sha256;    // tree fingerprint, see extension_bundle_sha256
  std::string approved_manifest_sha256;  // SHA-256 of the manifest.json bytes
  std::string store_url;
  friend bool operator==(const ManagedExtensionSpec&, const ManagedExtensionSpec&) = default;
};

// `config/doubao_watermark_extension.json` below the resource root.
std::filesystem::path managed_extension_record_path(const std::filesystem::path& resource_root);

// Throws ManagedExtensionConfigError for an incomplete record; a missing or unreadable file
// throws std::runtime_error and malformed JSON nlohmann::json::parse_error.
ManagedExtensionSpec load_managed_extension_spec(const std::filesystem::path& path);

// The record of `resource_root`, read at the first successful call and kept for the life of
// the process; a failed load is not kept, so the next call reads the file again.
ManagedExtensionSpec approved_extension(const std::filesystem::path& resource_root);

// Default/Extensions/<id>/<version> in the profile folder: the version folder that comes last in
// plain text order (so 1.9.0_0 before 1.10.0_0), or absent.
std::optional<std::filesystem::path> installed_extension_dir(const std::filesystem::path& profile_dir,
                                                              const ManagedExtensionSpec& spec);

// SHA-256 over the lines "<relative path with forward slashes>:<file SHA-256>" of every regular
// file below `extension_dir`, sorted by path text and joined by line feeds. File-system errors
// propagate.
std::string extension_bundle_sha256(const std::filesystem::path& extension_dir);

struct ExtensionHealth {
  bool installed = false;
  bool ready = false;  // a readable manifest: the profile may generate
  bool approved = false;
  // Only when ready: the manifest's version as text (empty when it has none) and the
  // fingerprints of the installed copy.
  std::string version;
  std::string manifest_sha256;
  std::string bundle_sha256;
  std::string message;
};

// Never fails for a missing or broken installation; file-system errors while fingerprinting an
// existing copy propagate.
ExtensionHealth extension_health(const std::filesystem::path& profile_dir, const ManagedExtensionSpec& spec);

// {installed, ready, approved, message}, with version, manifest_sha256 and bundle_sha256 before
// the message when ready.
nlohmann::ordered_json extension_health_json(const ExtensionHealth& health);

}  // namespace korv
