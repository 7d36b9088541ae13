#include "publication/evidence_readers.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include "store/base/text.h"

namespace korv::publication {

namespace fs = std::filesystem;

namespace {

constexpr const char* TRACE_FILE = "automation-trace.jsonl";
constexpr const char* LINKAGE_MESSAGE = "提交质检前记录账号、商品与视频标识";
constexpr const char* VIDEO_ID_PAGES[] = {"quality-submitted.html", "stage2-final-page.html"};

bool is_folder(const fs::path& path) {
  std::error_code ignored;
  return !path.empty() && fs::is_directory(path, ignored);
}

bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The file as UTF-8 with undecodable bytes replaced; nullopt when it cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text::sanitize_utf8(bytes.str());
}

std::string detail_text(const nlohmann::json& details, const char* key) {
  const auto it = details.find(key);
  if (it == details.end() || it->is_null()) return {};
  return text::trim(it->is_string() ? it->get<std::string>() : it->dump());
}

}  // namespace

std::string read_submitted_video_id_from_evidence(const fs::path& evidence_path) {
  if (!is_folder(evidence_path)) return {};
  static const std::regex VIDEO_ID("VideoID=([A-Za-z0-9_-]{8,})");
  for (const char* page : VIDEO_ID_PAGES) {
    const fs::path file = evidence_path / page;
    if (!is_file(file)) continue;
    const auto content = read_text(file);
    if (!content) continue;
    std::smatch match;
    if (std::regex_search(*content, match, VIDEO_ID)) return match[1].str();
  }
  return {};
}

QualityLinkage read_quality_linkage_from_evidence(const fs::path& evidence_path) {
  QualityLinkage linkage;
  if (is_folder(evidence_path) && is_file(evidence_path / TRACE_FILE)) {
    if (const auto content = read_text(evidence_path / TRACE_FILE)) {
      std::istringstream lines(*content);
      std::string line;
      while (std::getline(lines, line)) {
        line = text::trim(line);
        if (line.empty()) continue;
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object()) continue;
        const auto message = record.find("message");
        if (message == record.end() || !message->is_string() || message->get<std::string>() != LINKAGE_MESSAGE) continue;
        const auto details = record.find("details");
        if (details == record.end() || !details->is_object()) continue;
        linkage = {detail_text(*details, "account_key"), detail_text(*details, "account_name"),
                   detail_text(*details, "product_id"), detail_text(*details, "video_id")};
      }
    }
  }
  if (linkage.video_id.empty()) linkage.video_id = read_submitted_video_id_from_evidence(evidence_path);
  return linkage;
}

}  // namespace korv::publication
