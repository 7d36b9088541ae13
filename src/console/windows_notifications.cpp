#include "console/windows_notifications.h"

#include "platform/process.h"
#include "store/base/text.h"

namespace korv::console {

std::string toast_text(std::string_view text) {
  return text::cut(text::collapse_whitespace(text), MAX_NOTIFICATION_TEXT_LENGTH);
}

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool send_windows_toast(std::string_view title, std::string_view body) {
  try {
    const auto program = platform::find_on_path("notify-send");
    if (!program) return false;
    platform::SpawnOptions options;
    // Arguments only, never a shell; "--" keeps a title that starts with "-" from reading as
    // an option. The summary line is plain text, the body is markup.
    options.argv = {program->string(), std::string("--app-name=") + TOAST_APP_ID, "--",
                    text::sanitize_utf8(toast_text(title)),
                    escape_notification_markup(text::sanitize_utf8(toast_text(body)))};
    platform::spawn_detached(options);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace korv::console
