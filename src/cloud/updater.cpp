/*
 * Asks the cloud whether a version newer than the running one is allowed, and downloads and
 * verifies its installer. The install step does not rely on an earlier check: it asks again, so
 * address, digest and version come from one answer. The tests on that offer come before any folder
 * or file is made. The bytes are then hashed while they are written under a temporary name, and
 * the file takes the installer's name only once the digest matches. Versions are compared as
 * numbers part by part, and the expected file-name prefix follows the release id.
 */
#include "cloud/updater.h"

#include <arpa/inet.h>

#include <charconv>
#include <mutex>
#include <fstream>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/http_exchange.h"
#include "store/base/crypto.h"
#include "store/base/text.h"

namespace korv::cloud {

namespace fs = std::filesystem;

namespace {

// Two installs must never write one ".download" file, nor start a file another one wrote.
std::mutex install_lock;

// A SHA-256 digest is 32 bytes, so 64 hex characters. Both letter cases pass here because
// install() lowers the digest before it compares.
bool is_hex_digest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The version goes into file names: one plain component, nothing that climbs or hides.
bool usable_in_file_name(const std::string& version) {
  if (version.empty() || version == "." || version == ".." || version.size() > 64) return false;
  // The bytes are read as unsigned: with a signed char, the bytes of a non-ASCII character would
  // be negative and count as control characters below 0x20.
  for (const unsigned char c : version) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|')
      return false;
  }
  return true;
}

// The address's host is a literal loopback address (a local test cloud).
bool is_loopback_base(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  auto host = url.substr(scheme_end + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.find('@') != std::string::npos) return false;
  if (host.starts_with("[")) return host.starts_with("[::1]");
  host = host.substr(0, host.find(':'));
  in_addr v4{};
  // inet_pton takes only a dotted IPv4 literal, so a name such as "localhost" gives false. The top
  // byte is compared after ntohl, which makes the whole 127.x.x.x range count.
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Never returns an empty list: "v1.10.x" gives {1, 10, 0}, and an empty text gives {0}, because
// the part after the last dot is pushed before the return.
std::vector<long long> version_parts(std::string_view version) {
  if (version.starts_with("v")) version.remove_prefix(1);
  std::vector<long long> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = version.find('.', start);
    const auto part = version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    long long number = 0;
    const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      const auto [ptr, error] = std::from_chars(part.data(), part.data() + part.size(), number);
      if (error != std::errc()) number = 0;  // beyond any real version: counts as nothing known
      (void)ptr;
    }
    parts.push_back(digits ? number : 0);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A value of another type counts as missing, since get<std::string>() would throw on it.
std::string text_or_empty(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The last component of an address's path, and whether it is https.
bool https_file_name(const std::string& url, std::string& name) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || text::to_lower_ascii(url.substr(0, scheme_end)) != "https") return false;
  auto rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  // With no path, find_last_of gives npos and adding 1 wraps to 0, so the name is empty. The
  // function still returns true then, and callers must test the name themselves.
  name = path.substr(path.find_last_of('/') + 1);
  return true;
}

}  // namespace

int compare_versions(std::string_view left, std::string_view right) {
  const auto a = version_parts(left);
  const auto b = version_parts(right);
  // Runs to the longer list with missing parts as 0: "1.2" equals "1.2.0", and "1.10" is above
  // "1.9" because 10 and 9 are compared as numbers.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const long long x = i < a.size() ? a[i] : 0;
    const long long y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string app_installer_prefix() { return release_app_id() == "brisklane" ? "Brisklane" : "Korvel"; }

bool is_current_app_installer_url(const nlohmann::ordered_json& value, std::string_view platform) {
  if (!value.is_string() || value.get<std::string>().empty()) return false;
  std::string name;
  if (!https_file_name(value.get<std::string>(), name)) return false;
  // Only the extension is compared in lower case; the prefix must match the name's own letter
  // case.
  const auto lower = text::to_lower_ascii(name);
  const auto prefix = app_installer_prefix();
  if (platform == "mac") return name.starts_with(prefix + "-") && lower.ends_with(".dmg");
  return name.starts_with(prefix + "-Setup-") && lower.ends_with(".exe");
}

UpdateService::UpdateService(CloudClient& client, fs::path root, std::string current_version, std::string platform,
                             std::string ca_file)
    : client_(client),
      root_(std::move(root)),
      current_version_(std::move(current_version)),
      platform_(std::move(platform)),
      ca_file_(std::move(ca_file)) {}

nlohmann::ordered_json UpdateService::check() {
  const auto answer = client_.version(platform_);
  nlohmann::ordered_json out;
  out["available"] = false;
  out["current"] = current_version_;
  // The answer is const, and operator[] on a const object must not be given a missing key, hence
  // the contains() test before each such read. A missing address becomes null, which the installer
  // test rejects.
  if (release_app_id() == "brisklane" &&
      !is_current_app_installer_url(answer.contains("downloadUrl") ? answer["downloadUrl"] : nlohmann::ordered_json(), platform_)) {
    out["channelConfigured"] = false;
    return out;
  }
  const auto allowed = answer.find("allowed");
  const auto latest = answer.contains("latest") ? answer["latest"] : nlohmann::ordered_json();
  // The allowed version decides, not the latest one: with 1.3 allowed, 1.5 latest and 1.3 running,
  // the comparison gives 0 and only "latest" is reported.
  if (allowed == answer.end() || !allowed->is_string() || allowed->get<std::string>().empty() ||
      compare_versions(allowed->get<std::string>(), current_version_) <= 0) {
    out["latest"] = latest;
    return out;
  }
  out["available"] = true;
  out["version"] = *allowed;
  out["latest"] = latest;
  out["downloadUrl"] = answer.contains("downloadUrl") ? answer["downloadUrl"] : nlohmann::ordered_json();
  out["sha256"] = answer.contains("sha256") ? answer["sha256"] : nlohmann::ordered_json();
  out["changelog"] = text_or_empty(answer, "changelog");
  return out;
}

nlohmann::ordered_json UpdateService::install() {
  // Held from the check to the end, so a second install starts its own check only after the first
  // has left the temporary file.
  std::lock_guard lock(install_lock);
  const auto offer = check();
  if (!offer.value("available", false)) throw UpdateError("当前没有可安装的授权更新");
  if (!offer["downloadUrl"].is_string() || !offer["sha256"].is_string() || !offer["version"].is_string())
    throw UpdateError("云端更新信息不完整");
  const auto url = offer["downloadUrl"].get<std::string>();
  const auto digest = offer["sha256"].get<std::string>();
  const auto version = offer["version"].get<std::string>();
  const bool mac = platform_ == "mac";
  std::string name;
  const std::string extension = mac ? ".dmg" : ".exe";
  if (!https_file_name(url, name) || !text::to_lower_ascii(name).ends_with(extension))
    throw UpdateError(mac ? "更新包地址必须是 HTTPS .dmg 文件" : "更新包地址必须是 HTTPS .exe 文件");
  if (!is_hex_digest(digest)) throw UpdateError("更新包缺少有效的 SHA-256 校验值");
  if (!usable_in_file_name(version)) throw UpdateError("更新包版本号无法用作文件名");
  // The address and its digest come from one answer: over plain http an attacker on the way could
  // supply both, so the answer must have come over https (or from a cloud on this machine).
  if (!text::to_lower_ascii(client_.base_url()).starts_with("https://") && !is_loopback_base(client_.base_url()))
    throw UpdateError("云端地址不是 HTTPS，已拒绝下载更新包");

  const fs::path updates = root_ / "data" / "app" / "updates";
  const fs::path logs = root_ / "data" / "app" / "logs";
  fs::create_directories(updates);
  fs::create_directories(logs);
  const auto prefix = app_installer_prefix();
  const fs::path target = updates / (mac ? prefix + "-" + version + ".dmg" : prefix + "-Setup-" + version + ".exe");
  fs::path partial = target;
  // Only the last suffix is replaced, so "Korvel-Setup-1.2.3.exe" becomes
  // "Korvel-Setup-1.2.3.download" and keeps its full version.
  partial.replace_extension(".download");
  const fs::path log = logs / ("update-installer-" + version + ".log");

  const auto discard = [&] {
    std::error_code ignored;
    // The error_code form does not throw on a file that cannot be removed, so the UpdateError that
    // follows still reaches the caller.
    fs::remove(partial, ignored);
  };
  std::string actual;
  try {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write the download");
    Sha256Stream hash;
    HttpExchangeRequest request;
    request.url = url;
    request.timeout = UPDATE_DOWNLOAD_TIMEOUT;
    request.timeout_bounds_stalls = true;
    request.ca_file = ca_file_;
    request.on_body = [&](std::string_view chunk) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // Throwing ends the exchange through the catch below, so a full disk is handled like a
      // failed download.
      if (!out) throw std::runtime_error("cannot write the download");
      hash.update(chunk);
    };
    const auto answer = perform_http_exchange(request);
    // Closing flushes the last buffered bytes and can itself fail, so the stream is tested after
    // it. The stream must also be closed before the file is renamed.
    out.close();
    if (answer.status < 200 || answer.status > 299 || !out) throw std::runtime_error("download refused");
    actual = hash.finish();
  } catch (const std::exception&) {
    discard();
    throw UpdateError("下载更新包失败");
  }
  if (actual != text::to_lower_ascii(digest)) {
    discard();
    throw UpdateError("更新包 SHA-256 校验失败，已拒绝启动安装器");
  }
  // Both names lie in the same folder, so this is a plain rename, and a file under the installer's
  // name has passed the digest comparison.
  fs::rename(partial, target);
  (void)log;
  // The verified installer stays in the updates folder; a Windows installer cannot run here.
  throw UpdateError(mac ? "更新包已校验，但无法打开磁盘映像" : "更新包已校验，但无法启动 Windows 安装器");
}

}  // namespace korv::cloud
