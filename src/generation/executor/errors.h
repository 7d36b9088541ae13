#pragma once
// Failures of the Doubao executor. Each kind tells the worker which one store transition to make;
// the message is the operator's (Chinese) and the evidence path points at what was captured.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace korv::generation {

class DoubaoExecutionError : public std::runtime_error {
 public:
  explicit DoubaoExecutionError(const std::string& message,
                                std::optional<std::filesystem::path> evidence = std::nullopt)
      : std::runtime_error(message), message_(message), evidence_path_(std::move(evidence)) {}

  const std::string& message() const { return message_; }
  const std::optional<std::filesystem::path>& evidence_path() const { return evidence_path_; }
  void set_evidence_path(std::optional<std::filesystem::path> path) { evidence_path_ = std::move(path); }
  // The kind's name, as the diagnostic log and the worker's mapping know it.
  virtual const char* kind() const { return "DoubaoExecutionError"; }

 private:
  std::string message_;
  std::optional<std::filesystem::path> evidence_path_;
};

#define KORV_EXECUTION_ERROR_KIND(Name)                                       \
  class Name : public DoubaoExecutionError {                                  \
   public:                                                                    \
    using DoubaoExecutionError::DoubaoExecutionError;                         \
    const char* kind() const override { return #Name; }                       \
  };

KORV_EXECUTION_ERROR_KIND(QuotaExhaustedError)
KORV_EXECUTION_ERROR_KIND(ProfileAttentionError)
KORV_EXECUTION_ERROR_KIND(ProfileBrowserClosedError)
KORV_EXECUTION_ERROR_KIND(CaptchaVerificationCompleted)
KORV_EXECUTION_ERROR_KIND(VideoGeneratedDownloadPendingError)
KORV_EXECUTION_ERROR_KIND(GenerationUncertainError)
KORV_EXECUTION_ERROR_KIND(PageModeUnavailableError)
KORV_EXECUTION_ERROR_KIND(ComposerAttachmentCleanupInterrupted)
KORV_EXECUTION_ERROR_KIND(CaptchaRestRequired)

#undef KORV_EXECUTION_ERROR_KIND

// A required key of the page-selector file is missing (or unreadable as its type). Within a
// generation it surfaces as the automation error of the current stage.
class SelectorKeyError : public std::runtime_error {
 public:
  explicit SelectorKeyError(const std::string& key)
      : std::runtime_error("页面选择器配置缺少键：" + key), key_(key) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

}  // namespace korv::generation
