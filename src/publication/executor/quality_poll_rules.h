#pragma once
// The pure rules of reading a quality-check list back: the video id of a row, the status of its
// quality and publish cells, whether stage two may press the final publish, and the operator's
// message for each stage-two ending.
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace korv::publication {

// The first "VideoID=" id (8 or more of letters, digits, "_" and "-"); empty when none.
std::string extract_video_id(const std::string& value);
// The id of the row's first "short_video_<id>_<digits>" container, else its "VideoID=" id.
std::string extract_row_video_id(const std::string& row_html);
// The first "ID:" product id of 18 to 20 digits; empty when none.
std::string extract_row_product_id(const std::string& row_html);
// White-space runs collapsed to one space, trimmed.
std::string normalize_cell_text(const std::string& value);

// "passed", "failed", "pending" or "unknown" by containment of the profile's `quality_poll`
// texts (passed first: "没有问题" contains "有问题").
std::string classify_quality_status(const std::string& cell_text, const nlohmann::ordered_json& poll_plan);
// "published" or "unpublished".
std::string classify_publish_status(const std::string& cell_text, const nlohmann::ordered_json& poll_plan);

// Allowed flag and reason: "manual_task", "disabled", "final_step_missing", "already_triggered"
// or "allowed", the first failing condition winning.
std::pair<bool, std::string> quality_auto_publish_decision(const nlohmann::ordered_json& task,
                                                            const nlohmann::ordered_json& publish_plan);

// The message of a passed row whose stage two did not publish.
std::string stage_two_message(const std::string& state, bool drawer_opened, long long handoff_minutes);

}  // namespace korv::publication
