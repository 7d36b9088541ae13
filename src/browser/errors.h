#pragma once
// Failures of browser automation. Callers tell two situations apart: the browser (or the page)
// is gone, and a bounded wait ran out; everything else is a plain BrowserError.
#include <stdexcept>
#include <string>

namespace korv::browser {

// Callers match this text (lower-cased) to recognise a closed browser, so every closed-target
// failure carries it.
inline constexpr const char* kClosedText = "Target page, context or browser has been closed";

class BrowserError : public std::runtime_error {
 public:
  explicit BrowserError(const std::string& message) : std::runtime_error(message) {}
};

class BrowserClosedError : public BrowserError {
 public:
  explicit BrowserClosedError(const std::string& detail = "")
      : BrowserError(detail.empty() ? std::string(kClosedText)
                                    : detail + ": " + kClosedText) {}
};

class AutomationTimeoutError : public BrowserError {
 public:
  explicit AutomationTimeoutError(const std::string& message) : BrowserError(message) {}
};

}  // namespace korv::browser
