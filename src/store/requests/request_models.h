#pragma once
// Request-body validation for the HTTP API: the failure list that every refused body or
// unreadable parameter answers with status 422, and the exception that carries it from a
// `parse_<Model>` call to the one place that writes the answer.
//
// The typed request models live in the area headers beside this one (catalogue_requests.h,
// console_requests.h, cloud_requests.h, task_requests.h, publication_requests.h); each offers
//   <Model> parse_<Model>(std::string_view body)
// which returns the validated model or throws RequestValidationError.
//
// A failure never carries the submitted value: passwords and API keys pass through these models.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korv::schemas {

// One step of a failure's location: a member name or a list index.
using LocPart = std::variant<std::string, std::size_t>;
using Loc = std::vector<LocPart>;

struct Failure {
  std::string type;  // the framework's error kind, e.g. "missing", "string_too_long", "value_error"
  Loc loc;           // starts with "body", "query" or "path"
  std::string msg;

  bool operator==(const Failure&) const = default;
};
using Failures = std::vector<Failure>;

class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(Failures failures);
  const Failures& failures() const { return failures_; }
  // The 422 answer body, {"detail": [{"type", "loc", "msg"}, ...]}.
  std::string answer_json() const;

 private:
  Failures failures_;
};

// {"detail": [{"type": ..., "loc": [...], "msg": ...}, ...]}, one entry per failure, in order.
std::string failures_to_json(const Failures& failures);

// Query and path parameters: a value that cannot be read as its type throws
// RequestValidationError with one failure at [source, name].
enum class ParameterSource { query, path };

std::int64_t parse_int_parameter(ParameterSource source, std::string_view name, std::string_view raw);
// true/false, 1/0, yes/no, on/off, t/f, y/n in any case.
bool parse_bool_parameter(ParameterSource source, std::string_view name, std::string_view raw);
// A real calendar date "YYYY-MM-DD"; answered unchanged.
std::string parse_date_parameter(ParameterSource source, std::string_view name, std::string_view raw);

}  // namespace korv::schemas
