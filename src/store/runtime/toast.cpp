#include "store/runtime/toast.h"

#include "platform/desktop_notification.h"
#include "store/base/text.h"

namespace korv::process_utils {

std::string toast_text(std::string_view text) {
  return text::cut(text::collapse_whitespace(text), MAX_NOTIFICATION_TEXT_LENGTH);
}

bool send_windows_toast(std::string_view title, std::string_view body) {
  try {
    return platform::desktop_notification(TOAST_APP_ID, text::sanitize_utf8(toast_text(title)),
                                          text::sanitize_utf8(toast_text(body)));
  } catch (...) {
    return false;
  }
}

}  // namespace korv::process_utils
