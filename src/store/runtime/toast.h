#pragma once
// The application's notifications (the console's welcome, the worker's calls for a person):
// folded, cut and handed to the desktop's notification service. A notification is never awaited
// and its failure never reaches the caller.
#include <cstddef>
#include <string>
#include <string_view>

namespace korv::process_utils {

inline constexpr const char* TOAST_APP_ID = "Korvel";
inline constexpr std::size_t MAX_NOTIFICATION_TEXT_LENGTH = 240;

// Runs of white space folded to single blanks, ends trimmed, cut to 240 characters.
std::string toast_text(std::string_view text);

// True when the notification program was started; false when there is none or it could not be
// started. Never waits for it and never throws.
bool send_windows_toast(std::string_view title, std::string_view body);

}  // namespace korv::process_utils
