#pragma once
// What a publication run's evidence folder says about a quality submission: the identifiers the
// run recorded just before it submitted, and the TikTok video id on the captured pages. Plain
// file readers: missing, unreadable or malformed evidence gives empty texts, never an error.
#include <filesystem>
#include <string>

namespace korv::publication {

struct QualityLinkage {
  std::string account_key;
  std::string account_name;
  std::string product_id;
  std::string video_id;
};

// The video id on "quality-submitted.html", else on "stage2-final-page.html"; empty when none.
std::string read_submitted_video_id_from_evidence(const std::filesystem::path& evidence_path);
// The last linkage record of "automation-trace.jsonl"; an empty video id is then taken from the
// captured pages.
QualityLinkage read_quality_linkage_from_evidence(const std::filesystem::path& evidence_path);

}  // namespace korv::publication
