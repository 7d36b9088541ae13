/*
 * Reads the record that pins one approved extension build and compares a profile's installed copy
 * with it. The record becomes a spec of five required texts, cached per record path; the health
 * check takes that spec, finds the version folder, reads its manifest and fingerprints the files.
 * A missing copy or unusable manifest ends the check early with a message, while a copy that
 * merely differs from the spec still counts as ready. The cache is the only state shared between
 * calls, and a mutex guards it.
 */
#include "store/profiles/managed_extension.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "store/base/crypto.h"
#include "store/base/files.h"
#include "store/base/text.h"

namespace korv {

namespace fs = std::filesystem;

namespace {

std::string required_text(const nlohmann::json& record, const char* key) {
  // Returns the trimmed text because the health check compares versions and hashes exactly; a
  // stray space kept from the record would make a matching copy look different.
  const auto member = record.find(key);
  if (member == record.end() || !member->is_string()) throw ManagedExtensionConfigError();
  std::string value = text::trim(member->get_ref<const std::string&>());
  if (value.empty()) throw ManagedExtensionConfigError();
  return value;
}

// The extension id names one folder; anything that would step elsewhere finds nothing.
bool is_plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// A version that is not a string is rendered as JSON, so a numeric 2 gives "2". Missing and null
// both give empty text, which never equals a loaded spec's version because blank ones are refused
// there.
std::string manifest_version_text(const nlohmann::json& manifest) {
  const auto version = manifest.find("version");
  if (version == manifest.end() || version->is_null()) return {};
  if (version->is_string()) return version->get<std::string>();
  return version->dump();
}

// Leaves `ready` and `approved` at their false defaults, so the JSON answer omits the version and
// both fingerprints.
ExtensionHealth broken(bool installed, std::string_view message) {
  ExtensionHealth health;
  health.installed = installed;
  health.message = message;
  return health;
}

}  // namespace

fs::path managed_extension_record_path(const fs::path& resource_root) {
  return resource_root / "config" / fs::path(std::string(MANAGED_EXTENSION_RECORD_NAME));
}

ManagedExtensionSpec load_managed_extension_spec(const fs::path& path) {
  const nlohmann::json record = nlohmann::json::parse(read_file_bytes(path));
  if (!record.is_object()) throw ManagedExtensionConfigError();
  // Filled by position: the order must follow the struct's fields. All five are strings, so
  // swapping two would still compile.
  return ManagedExtensionSpec{
      required_text(record, "extension_id"),
      required_text(record, "approved_version"),
      required_text(record, "approved_bundle_sha256"),
      required_text(record, "approved_manifest_sha256"),
      required_text(record, "store_url"),
  };
}

ManagedExtensionSpec approved_extension(const fs::path& resource_root) {
  static std::mutex mutex;
  static std::map<fs::path, ManagedExtensionSpec> loaded;
  const fs::path path = managed_extension_record_path(resource_root);
  // Held through the file read, so callers arriving together wait and the record is loaded once. A
  // throwing load leaves the map without an entry.
  std::lock_guard lock(mutex);
  if (const auto found = loaded.find(path); found != loaded.end()) return found->second;
  ManagedExtensionSpec spec = load_managed_extension_spec(path);
  loaded.emplace(path, spec);
  return spec;
}

std::optional<fs::path> installed_extension_dir(const fs::path& profile_dir, const ManagedExtensionSpec& spec) {
  if (!is_plain_folder_name(spec.extension_id)) return std::nullopt;
  const fs::path extension = profile_dir / "Default" / "Extensions" / spec.extension_id;
  std::error_code error;
  if (!fs::is_directory(extension, error)) return std::nullopt;
  std::optional<std::string> last;
  for (fs::directory_iterator it(extension, error), end; !error && it != end; it.increment(error)) {
    // A separate error code per entry: one that cannot be examined is skipped without ending the
    // walk.
    std::error_code kind_error;
    if (!it->is_directory(kind_error)) continue;
    std::string name = it->path().filename().string();
    if (!last || name > *last) last = std::move(name);
  }
  // A listing that broke off midway counts as not found, since the last name seen may not be the
  // last one present.
  if (error || !last) return std::nullopt;
  return extension / *last;
}

std::string extension_bundle_sha256(const fs::path& extension_dir) {
  std::vector<std::pair<std::string, fs::path>> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(extension_dir)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path().lexically_relative(extension_dir).generic_string(), entry.path());
  }
  // Directory iteration order is unspecified, so without sorting the same files could give
  // different fingerprints. Files a.js and b/c.js give "a.js:<hash>", a line feed, then
  // "b/c.js:<hash>", with no line feed at the end.
  std::sort(files.begin(), files.end());
  std::string lines;
  for (const auto& [relative, path] : files) {
    if (!lines.empty()) lines += '\n';
    lines += relative;
    lines += ':';
    lines += sha256_file_hex(path);
  }
  return sha256_hex(lines);
}

ExtensionHealth extension_health(const fs::path& profile_dir, const ManagedExtensionSpec& spec) {
  const std::optional<fs::path> copy = installed_extension_dir(profile_dir, spec);
  if (!copy) return broken(false, "未发现去水印扩展");
  const fs::path manifest_path = *copy / "manifest.json";
  std::error_code error;
  if (!fs::is_regular_file(manifest_path, error)) return broken(true, "已发现扩展目录，但缺少 manifest.json");

  std::string manifest_bytes;
  try {
    manifest_bytes = read_file_bytes(manifest_path);
  } catch (const std::exception&) {
    return broken(true, "已发现扩展目录，但 manifest.json 无法读取");
  }
  // With exceptions off, malformed JSON comes back as a discarded value and gets the same answer
  // as a failed read.
  const nlohmann::json manifest = nlohmann::json::parse(manifest_bytes, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded() || !manifest.is_object())
    return broken(true, "已发现扩展目录，但 manifest.json 无法读取");

  ExtensionHealth health;
  health.installed = true;
  health.ready = true;
  health.version = manifest_version_text(manifest);
  // Hashes the bytes already parsed, so the version and this fingerprint describe the same content
  // even if the file changes meanwhile.
  health.manifest_sha256 = sha256_hex(manifest_bytes);
  health.bundle_sha256 = extension_bundle_sha256(*copy);
  // Kept apart from `approved` to choose the message: a different version is reported as such, and
  // the fingerprint message appears only when the versions agree.
  const bool same_version = health.version == spec.approved_version;
  health.approved = same_version && health.manifest_sha256 == spec.approved_manifest_sha256 &&
                    health.bundle_sha256 == spec.approved_bundle_sha256;
  if (health.approved) {
    health.message = "已发现去水印扩展 " + health.version + "，文件指纹与受控记录一致";
  } else if (!same_version) {
    health.message = "已发现去水印扩展 " + (health.version.empty() ? std::string("未知") : health.version) +
                     "；与记录版本 " + spec.approved_version + " 不同，运行时仍会验证扩展面板";
  } else {
    health.message = "已发现去水印扩展；本地文件指纹与受控记录不一致，运行时仍会验证扩展面板";
  }
  return health;
}

nlohmann::ordered_json extension_health_json(const ExtensionHealth& health) {
  nlohmann::ordered_json out;
  out["installed"] = health.installed;
  out["ready"] = health.ready;
  out["approved"] = health.approved;
  // Tests `ready`, not `approved`, so a differing copy still shows the values that differ.
  if (health.ready) {
    out["version"] = health.version;
    out["manifest_sha256"] = health.manifest_sha256;
    out["bundle_sha256"] = health.bundle_sha256;
  }
  out["message"] = health.message;
  return out;
}

}  // namespace korv
