#pragma once
// The store's two operator-facing error kinds. Each carries one message and nothing else;
// routes map NotFoundError to 404 and ValidationError to 422 with the message as `detail`.
#include <stdexcept>
#include <string>

namespace korv {

class NotFoundError : public std::runtime_error {
 public:
  explicit NotFoundError(const std::string& message) : std::runtime_error(message) {}
};

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace korv
