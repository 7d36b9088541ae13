#pragma once
// Key presses as Input.dispatchKeyEvent parameters: the down (with its text, when the key types
// one) and the up event.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace korv::browser {

// Named keys ("Enter", "Tab", "Escape", "Backspace", "Delete", "ArrowUp", "ArrowDown",
// "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown", "Space") or one printable
// ASCII character. Anything else throws BrowserError.
std::vector<nlohmann::json> key_events(const std::string& key);

}  // namespace korv::browser
