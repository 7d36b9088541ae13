#pragma once
// The flow file (tiktok_publish.yaml): one flow profile of typed steps per automation key, read
// afresh at every use with plain booleans and integers typed as a safe YAML loader types them.
// A step's fields are read through FlowStep, which refuses a value of the wrong type
// ("发布流程步骤格式无效") instead of running on a default.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korv::publication {

using FlowData = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_READY_MESSAGE = "已完成自动填表，请在 TikTok 点击最终发布";

// The flow profile of `automation_key`: "未找到 TikTok 发布流程配置：{path}" when the file is missing,
// "未配置发布流程 automation_key={key}" when the entry is not a mapping with a steps list.
FlowData load_flow_plan(const std::filesystem::path& config_path, const std::string& automation_key);

// The one step of a steps list (a flow profile's or stage two's) that is a "handoff" whose
// `final` is the boolean true; none when no step or several qualify.
std::optional<FlowData> final_publish_step(const FlowData& plan);

// Profile-level readings with their defaults.
bool is_quality_flow(const FlowData& plan);
std::vector<std::string> attention_texts(const FlowData& plan);
std::string ready_message(const FlowData& plan);

class FlowStep {
 public:
  // Refuses a step that is not a mapping, has an unknown type ("不支持的发布流程步骤：{kind}"),
  // a common field of the wrong type, or a "click" whose `final` is anything but absent or false.
  explicit FlowStep(const FlowData& step);

  const std::string& type() const { return type_; }
  const FlowData& data() const { return data_; }

  std::vector<std::string> selectors(const std::string& key = "selectors") const;
  bool required() const;
  long long wait_ms() const;
  long long settle_ms() const;
  bool is_final() const;  // the boolean true only

  // Typed field readings; absent (or null) gives the fallback, a wrong type the format error.
  bool flag(const std::string& key, bool fallback) const;
  long long integer(const std::string& key, long long fallback) const;
  std::string text(const std::string& key, const std::string& fallback = "") const;
  std::vector<std::string> texts(const std::string& key) const;  // a list of texts or one text
  const FlowData* mapping(const std::string& key) const;          // none when absent

 private:
  FlowData data_;
  std::string type_;
};

// Every step type the flows know.
const std::vector<std::string>& flow_step_types();

}  // namespace korv::publication
