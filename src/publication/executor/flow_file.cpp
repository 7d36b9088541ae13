/*
 * Reads the YAML flow configuration, picks the plan of one automation key and gives typed access
 * to its settings and steps. load_flow_plan checks only the outer shape; each step is checked when
 * a FlowStep is built from it. The plan-level readers are lenient and fall back on a wrong type,
 * while the FlowStep readers throw the step format error. Both treat a null value as an absent
 * key, because they look keys up through the same helper.
 */
#include "publication/executor/flow_file.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>

#include "publication/executor/errors.h"
#include "store/base/text.h"
#include "store/base/yaml_data.h"

namespace korv::publication {

namespace {

const char* STEP_FORMAT_INVALID = "发布流程步骤格式无效";

// Being noreturn, it can end a function that must return a value, as in FlowStep::integer.
[[noreturn]] void format_invalid() { throw PublicationAutomationError(STEP_FORMAT_INVALID); }

// Types whose `wait_ms` has a default of its own instead of "15000 when required, else 0".
const std::map<std::string, long long>& own_wait_defaults() {
  static const std::map<std::string, long long> table = {
      {"click_menu_item", 6000},
      {"select_product_by_id", 180000},
      {"select_publish_account", 120000},
      {"select_asia_publish_account", 120000},
      {"submit_quality_check", 120000},
  };
  return table;
}

const std::map<std::string, long long>& settle_defaults() {
  static const std::map<std::string, long long> table = {
      {"upload", 2000}, {"click", 1000}, {"wait_for", 0}, {"ensure_checked", 500}, {"click_menu_item", 1000},
  };
  return table;
}

// The pointer leads into the given data, so it must not outlive that data. Data that is not an
// object has no keys and gives nullptr.
const FlowData* field(const FlowData& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

const std::vector<std::string>& flow_step_types() {
  static const std::vector<std::string> types = {
      "upload",         "fill",    "click",           "wait_for",
      "ensure_checked", "handoff", "click_menu_item", "select_product_by_id",
      "select_publish_account", "select_asia_publish_account", "submit_quality_check",
  };
  return types;
}

FlowData load_flow_plan(const std::filesystem::path& config_path, const std::string& automation_key) {
  std::error_code error;
  // The error_code form keeps a file system failure from throwing, so an unreadable path ends in
  // the same message as a missing file.
  if (!std::filesystem::is_regular_file(config_path, error)) {
    throw PublicationAutomationError("未找到 TikTok 发布流程配置：" + config_path.string());
  }
  FlowData document;
  try {
    document = yaml_data::load_file(config_path, yaml_data::Scalars::typed);
  } catch (const YAML::Exception& e) {
    // A syntax error is the operator's to mend in the file; it must read as a flow problem.
    throw PublicationAutomationError("TikTok 发布流程配置格式无效：" + config_path.string() + "（" +
                                     text::sanitize_utf8(e.what()) + "）");
  }
  const FlowData* profiles = document.is_object() ? field(document, "profiles") : nullptr;
  const FlowData* plan = profiles && profiles->is_object() ? field(*profiles, automation_key) : nullptr;
  // An empty step list passes, as only its being an array is checked here. A missing profile and
  // one of the wrong shape give the same message.
  if (!plan || !plan->is_object() || !field(*plan, "steps") || !plan->at("steps").is_array()) {
    throw PublicationAutomationError("未配置发布流程 automation_key=" + automation_key);
  }
  return *plan;
}

// Answers a step only when exactly one handoff is marked final. The scan runs to the end to count
// them: with two, neither is chosen. A quoted "true" does not count as the mark.
std::optional<FlowData> final_publish_step(const FlowData& plan) {
  const FlowData* steps = plan.is_object() ? field(plan, "steps") : nullptr;
  if (!steps || !steps->is_array()) return std::nullopt;
  std::optional<FlowData> found;
  int finals = 0;
  for (const auto& step : *steps) {
    if (!step.is_object()) continue;
    const FlowData* type = field(step, "type");
    const FlowData* final_value = field(step, "final");
    if (!type || !type->is_string() || text::trim(type->get<std::string>()) != "handoff") continue;
    if (!final_value || !final_value->is_boolean() || !final_value->get<bool>()) continue;
    ++finals;
    found = step;
  }
  if (finals != 1) return std::nullopt;
  return found;
}

bool is_quality_flow(const FlowData& plan) {
  const FlowData* value = field(plan, "quality_flow");
  return value && value->is_boolean() && value->get<bool>();
}

// Entries that are blank or not strings are dropped one by one and the rest keep their spacing. An
// empty answer makes raise_if_attention return without reading the page.
std::vector<std::string> attention_texts(const FlowData& plan) {
  std::vector<std::string> out;
  const FlowData* value = field(plan, "attention_texts");
  if (!value || !value->is_array()) return out;
  for (const auto& entry : *value) {
    if (entry.is_string() && !text::is_blank(entry.get<std::string>())) out.push_back(entry.get<std::string>());
  }
  return out;
}

std::string ready_message(const FlowData& plan) {
  const FlowData* value = field(plan, "ready_message");
  if (value && value->is_string() && !text::is_blank(value->get<std::string>())) return value->get<std::string>();
  return DEFAULT_READY_MESSAGE;
}

// Throws for any step that cannot be run, so a FlowStep that exists has a known type and readable
// common fields. A missing type becomes an empty string and fails as unsupported.
FlowStep::FlowStep(const FlowData& step) {
  if (!step.is_object()) format_invalid();
  data_ = step;
  const FlowData* type = field(data_, "type");
  if (type && !type->is_string()) format_invalid();
  type_ = type ? text::trim(type->get<std::string>()) : "";
  const auto& known = flow_step_types();
  if (std::find(known.begin(), known.end(), type_) == known.end()) {
    throw PublicationAutomationError("不支持的发布流程步骤：" + type_);
  }
  // Every common field is read once now, so a wrong one fails before the step touches the page.
  selectors();
  required();
  wait_ms();
  settle_ms();
  if (type_ == "click") {
    const FlowData* final_value = field(data_, "final");
    // Stricter than is_final on purpose of the rule: only an absent, null or false value passes. A
    // quoted "true" or a 1, which is_final would read as not final, is refused here.
    if (final_value && !(final_value->is_boolean() && !final_value->get<bool>())) {
      throw PublicationAutomationError("流程配置不能自动点击最终发布按钮");
    }
  }
}

bool FlowStep::flag(const std::string& key, bool fallback) const {
  const FlowData* value = field(data_, key);
  if (!value) return fallback;
  if (!value->is_boolean()) format_invalid();
  return value->get<bool>();
}

// Accepts 1500 and the quoted "1500"; 2.5, true or "soon" throw. The fallback serves an absent or
// null key only, never a wrong value.
long long FlowStep::integer(const std::string& key, long long fallback) const {
  const FlowData* value = field(data_, key);
  if (!value) return fallback;
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_string()) {
    // A quoted number still reads as one; anything else is not a duration.
    FlowData typed = yaml_data::plain_scalar(text::trim(value->get<std::string>()));
    if (typed.is_number_integer()) return typed.get<long long>();
  }
  format_invalid();
}

// Numbers and booleans come back as their JSON text, so an unquoted 123 gives "123". Lists and
// mappings throw.
std::string FlowStep::text(const std::string& key, const std::string& fallback) const {
  const FlowData* value = field(data_, key);
  if (!value) return fallback;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_structured()) format_invalid();
  return value->dump();
}

// A single string counts as a list of one. One entry of another type, null included, rejects the
// whole list.
std::vector<std::string> FlowStep::texts(const std::string& key) const {
  std::vector<std::string> out;
  const FlowData* value = field(data_, key);
  if (!value) return out;
  if (value->is_string()) {
    out.push_back(value->get<std::string>());
    return out;
  }
  if (!value->is_array()) format_invalid();
  for (const auto& entry : *value) {
    if (!entry.is_string()) format_invalid();
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// Points into this step's own data, so the result is valid only while the step lives. An absent
// key gives nullptr.
const FlowData* FlowStep::mapping(const std::string& key) const {
  const FlowData* value = field(data_, key);
  if (value && !value->is_object()) format_invalid();
  return value;
}

std::vector<std::string> FlowStep::selectors(const std::string& key) const { return texts(key); }

bool FlowStep::required() const { return flag("required", type_ != "handoff"); }

// An explicit value replaces the default, then the limits apply. A fill step without wait_ms gets
// 15000, or 0 when not required. An ensure_checked step that is not required starts from 0 and is
// raised to 1000. A negative value becomes 0.
long long FlowStep::wait_ms() const {
  auto own = own_wait_defaults().find(type_);
  long long fallback = own != own_wait_defaults().end() ? own->second : (required() ? 15000 : 0);
  long long value = integer("wait_ms", fallback);
  if (type_ == "ensure_checked") value = std::max(value, 1000LL);
  return std::max(value, 0LL);
}

// Types outside the table settle for 0: upload gives 2000 by default and fill gives 0. A negative
// setting also becomes 0.
long long FlowStep::settle_ms() const {
  auto own = settle_defaults().find(type_);
  return std::max(integer("settle_ms", own != settle_defaults().end() ? own->second : 0), 0LL);
}

// Does not look at the type, unlike final_publish_step, which accepts handoff steps only.
bool FlowStep::is_final() const {
  const FlowData* value = field(data_, "final");
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace korv::publication
