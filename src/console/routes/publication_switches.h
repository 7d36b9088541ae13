#pragma once
// The feature switches in front of the publication routes: publishing itself, and scheduled
// (fully automatic) publication for a scheduled body. Both answer 403 when off.
#include <string_view>

#include "console/context.h"
#include "console/http.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"

namespace korv::console {

inline constexpr const char* MESSAGE_PUBLISHING_OFF = "TikTok Shop 视频发布功能当前已关闭";
inline constexpr const char* MESSAGE_SCHEDULED_OFF = "定时全自动发布功能当前已关闭，请先在视频发布设置中启用";

inline void require_publishing(ConsoleContext& context) {
  if (!context.repo().settings().publishing_enabled()) raise_http(403, MESSAGE_PUBLISHING_OFF);
}

inline void require_scheduled_publication(ConsoleContext& context) {
  if (!context.repo().settings().scheduled_publication_enabled()) raise_http(403, MESSAGE_SCHEDULED_OFF);
}

}  // namespace korv::console
