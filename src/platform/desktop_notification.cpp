#include "platform/desktop_notification.h"

#include "platform/process.h"

namespace korv::platform {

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

bool desktop_notification(std::string_view app_name, std::string_view summary, std::string_view body) {
  try {
    const auto program = find_on_path("notify-send");
    if (!program) return false;
    SpawnOptions options;
    // Arguments only, never a shell; "--" keeps a title that starts with "-" from reading as
    // an option.
    options.argv = {program->string(), "--app-name=" + std::string(app_name), "--", std::string(summary),
                    escape_notification_markup(body)};
    spawn_detached(options);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace korv::platform
