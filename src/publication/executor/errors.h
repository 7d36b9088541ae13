#pragma once
// The publication error family. Every error carries the operator's Chinese message as its text.
// Where it ends: inside an opened page, a hand-off to the operator; before the page opens, a
// problem write-back (attention for PublicationAttentionError). Browser-layer failures are not
// part of the family: they close the browser and leave the run unchanged.
#include <stdexcept>
#include <string>

#include "store/base/text.h"

namespace korv::publication {

class PublicationAutomationError : public std::runtime_error {
 public:
  explicit PublicationAutomationError(const std::string& message) : std::runtime_error(message) {}
};

// The operator must act (wrong shop, missing profile folder, no receipt, ...).
class PublicationAttentionError : public PublicationAutomationError {
 public:
  using PublicationAutomationError::PublicationAutomationError;
};

// The task has no TikTok product id and its product step requires one: a quality hand-off.
class ManualQualityProductSelectionRequired : public PublicationAutomationError {
 public:
  using PublicationAutomationError::PublicationAutomationError;
};

// The day's quality allowance reads 0: the submission moves to the next day.
class QualitySubmissionQuotaExhausted : public PublicationAttentionError {
 public:
  using PublicationAttentionError::PublicationAttentionError;
};

// The product picker says the publish account may not add products; the account is the one
// observed on the page, never the task's preset.
class PublishAccountPermissionError : public PublicationAttentionError {
 public:
  explicit PublishAccountPermissionError(const std::string& message, const std::string& account_key = "",
                                         const std::string& account_name = "")
      : PublicationAttentionError(message),
        account_key_(text::trim(account_key)),
        account_name_(text::trim(account_name)) {}
  const std::string& account_key() const { return account_key_; }
  const std::string& account_name() const { return account_name_; }

 private:
  std::string account_key_;
  std::string account_name_;
};

// An automatic final publish saw no success signal in time: handled inside the run by a hand-off.
class PublicationConfirmationTimeout : public PublicationAttentionError {
 public:
  using PublicationAttentionError::PublicationAttentionError;
};

}  // namespace korv::publication
