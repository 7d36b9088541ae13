#pragma once
// Fire-and-forget desktop notifications (the welcome, and the worker's calls for a person). A
// notification is never awaited and its failure never reaches the caller, which may be in the
// middle of a video task.
#include <cstddef>
#include <string>
#include <string_view>

namespace korv::console {

inline constexpr const char* TOAST_APP_ID = "Korvel";
inline constexpr std::size_t MAX_NOTIFICATION_TEXT_LENGTH = 240;

// Runs of white space folded to single blanks, ends trimmed, cut to 240 characters.
std::string toast_text(std::string_view text);
// "&", "<" and ">" as character entities: the body of a desktop notification is markup.
std::string escape_notification_markup(std::string_view text);

// True when the notification program was started (notify-send, found on PATH); false when
// there is none or it could not be started. Never waits for it and never throws.
bool send_windows_toast(std::string_view title, std::string_view body);

}  // namespace korv::console
