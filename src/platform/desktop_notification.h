#pragma once
// A desktop notification through notify-send (the freedesktop notification service). Started
// detached and never awaited: a notification may be raised in the middle of a video task.
#include <string>
#include <string_view>

namespace korv::platform {

// "&", "<" and ">" as character entities: the body of a desktop notification is markup.
std::string escape_notification_markup(std::string_view text);

// True when notify-send (found on PATH) was started with the summary as plain text and the body
// escaped as markup; false when there is none or it could not be started. Never throws.
bool desktop_notification(std::string_view app_name, std::string_view summary, std::string_view body);

}  // namespace korv::platform
