#pragma once
// The one error type of the vendor cloud as it reaches the console: an HTTP status to answer
// with, a message that is safe to show the operator (the cloud's own when it answered with an
// error, else the client's), and the cloud's machine-readable reason code when it gave one.
#include <stdexcept>
#include <string>

namespace korv::cloud {

class CloudApiError : public std::runtime_error {
 public:
  CloudApiError(int status_code, const std::string& message, std::string reason_code = {})
      : std::runtime_error(message), status_code_(status_code), reason_code_(std::move(reason_code)) {}

  int status_code() const { return status_code_; }
  std::string message() const { return what(); }
  // Empty when the cloud gave none (and always for the client's own failures).
  const std::string& reason_code() const { return reason_code_; }

 private:
  int status_code_;
  std::string reason_code_;
};

}  // namespace korv::cloud
