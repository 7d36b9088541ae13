#include "generation/executor/text_rules.h"

#include "generation/executor/errors.h"
#include "store/base/text.h"

namespace korv::generation {

namespace {

constexpr std::u32string_view CONFIRMATION_PUNCTUATION = U"，。！？：；、,.!?;:*";

template <typename Keep>
std::string filtered(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = text::decode_at(s, pos);
    if (keep(c)) out.append(s.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::string without_whitespace(std::string_view s) {
  return filtered(s, [](char32_t c) { return !text::is_unicode_space(c); });
}

bool contains_ignoring_whitespace(std::string_view haystack, std::string_view needle) {
  return without_whitespace(haystack).find(without_whitespace(needle)) != std::string::npos;
}

std::string confirmation_form(std::string_view s) {
  return filtered(s, [](char32_t c) {
    return !text::is_unicode_space(c) && CONFIRMATION_PUNCTUATION.find(c) == std::u32string_view::npos;
  });
}

bool all_markers_present(std::string_view page_text, const std::vector<std::string>& markers) {
  if (markers.empty()) return false;
  std::string page = confirmation_form(page_text);
  for (const auto& marker : markers) {
    if (page.find(confirmation_form(marker)) == std::string::npos) return false;
  }
  return true;
}

std::optional<std::string> first_marker_present(std::string_view page_text,
                                                const std::vector<std::string>& markers) {
  std::string page = confirmation_form(page_text);
  for (const auto& marker : markers) {
    if (page.find(confirmation_form(marker)) != std::string::npos) return marker;
  }
  return std::nullopt;
}

std::string editor_form(std::string_view s) { return text::collapse_whitespace(s); }

PageSignal classify_page_signal(std::string_view body_text, const SelectorData& generation) {
  std::string page = without_whitespace(body_text);
  for (const auto& entry : exact_texts_of(generation, "quota_texts")) {
    if (page.find(without_whitespace(entry)) != std::string::npos) return {"quota", entry};
  }
  return {};
}

bool has_success_signal(std::string_view body_text, const SelectorData& generation) {
  std::string page = without_whitespace(body_text);
  for (const auto& entry : exact_texts_of(generation, "success_texts")) {
    if (page.find(without_whitespace(entry)) != std::string::npos) return true;
  }
  return false;
}

bool paid_generation_started(std::string_view page_text, const SelectorData& generation) {
  auto required = trimmed_texts_of(generation, "paid_generation_started_required_texts");
  auto supporting = trimmed_texts_of(generation, "paid_generation_started_supporting_texts");
  if (required.empty() || supporting.empty()) return false;
  std::string page = without_whitespace(page_text);
  auto present = [&](const std::string& t) { return page.find(without_whitespace(t)) != std::string::npos; };
  for (const auto& t : required) {
    if (!present(t)) return false;
  }
  for (const auto& t : supporting) {
    if (present(t)) return true;
  }
  return false;
}

void check_failure_text(std::string_view page_text, const SelectorData& generation) {
  std::string page = without_whitespace(page_text);
  for (const auto& entry : trimmed_texts_of(generation, "failure_texts")) {
    if (page.find(without_whitespace(entry)) != std::string::npos) {
      throw DoubaoExecutionError("豆包页面提示：" + entry + "；已停止当前任务并关闭窗口后重试");
    }
  }
}

}  // namespace korv::generation
