#pragma once
// How page text is compared with configured texts. White space is Unicode white space
// (U+3000 and U+00A0 included), because Doubao's page text carries both.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generation/executor/selectors.h"

namespace korv::generation {

// Every white-space character removed.
std::string without_whitespace(std::string_view s);
// Whitespace-free containment (quota, success, failure, paid-started and the quick-mode label).
bool contains_ignoring_whitespace(std::string_view haystack, std::string_view needle);
// Confirmation form: white space and the characters "，。！？：；、,.!?;:*" removed.
std::string confirmation_form(std::string_view s);
// All markers hold: the list is not empty and every marker, in confirmation form, is contained.
bool all_markers_present(std::string_view page_text, const std::vector<std::string>& markers);
// The first marker (file order) whose confirmation form is contained.
std::optional<std::string> first_marker_present(std::string_view page_text,
                                                const std::vector<std::string>& markers);
// Editor form: runs of white space become one blank, the ends trimmed.
std::string editor_form(std::string_view s);

// Text signals over the `generation` section of the selector file.
struct PageSignal {
  std::optional<std::string> signal;  // "quota" or none
  std::optional<std::string> marker;  // the configured text that matched
};
PageSignal classify_page_signal(std::string_view body_text, const SelectorData& generation);
bool has_success_signal(std::string_view body_text, const SelectorData& generation);
bool paid_generation_started(std::string_view page_text, const SelectorData& generation);
// The first failure text on the page raises DoubaoExecutionError with its message.
void check_failure_text(std::string_view page_text, const SelectorData& generation);

}  // namespace korv::generation
