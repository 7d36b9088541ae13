#pragma once
// The readings of a click refused because another element would receive it, kept apart from the
// executor so they can be judged on their own.
#include <exception>
#include <string>

#include "publication/executor/evidence_files.h"

namespace korv::publication {

inline constexpr const char* POINTER_INTERCEPTION_MARKER = "intercepts pointer events";
inline constexpr long long OVERLAY_CLICK_ATTEMPT_TIMEOUT_MS = 15000;
inline constexpr long long OVERLAY_CLICK_MIN_BUDGET_MS = 30000;

bool is_pointer_interception(const std::exception& error);
// `blocker` (first opening tag) and `container` (last one) of the line that names the covering
// element, each at most 300 characters; empty when the text has no marker or fewer than two tags.
EvidenceJson describe_pointer_interception(const std::string& error_text);

}  // namespace korv::publication
