#pragma once
// Query parameters of the routes, with their defaults.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "console/http.h"
#include "store/requests/request_models.h"

namespace korv::console {

// A query parameter the route cannot do without: absent, it answers the 422 list at
// ["query", name].
inline std::string required_query(const Request& request, std::string_view name) {
  const auto raw = request.query_param(name);
  if (!raw) throw schemas::RequestValidationError({{"missing", {std::string("query"), std::string(name)}, "Field required"}});
  return *raw;
}

// An integer query parameter, `fallback` when absent; an unreadable value answers the 422 list.
// A value beyond the range of int is held at its end, where the store's own range check refuses
// or clamps it as it would the largest int.
inline int int_query(const Request& request, std::string_view name, int fallback) {
  const auto raw = request.query_param(name);
  if (!raw) return fallback;
  const std::int64_t value = schemas::parse_int_parameter(schemas::ParameterSource::query, name, *raw);
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// An integer query parameter that must lie in [low, high]; outside, the 422 list at
// ["query", name] as a request model would answer it.
inline int bounded_int_query(const Request& request, std::string_view name, int fallback, int low, int high) {
  const int value = int_query(request, name, fallback);
  const schemas::Loc loc{std::string("query"), std::string(name)};
  if (value < low)
    throw schemas::RequestValidationError({{"greater_than_equal", loc, "Input should be greater than or equal to " + std::to_string(low)}});
  if (value > high)
    throw schemas::RequestValidationError({{"less_than_equal", loc, "Input should be less than or equal to " + std::to_string(high)}});
  return value;
}

// A boolean query parameter (true/false, 1/0, yes/no, on/off), `fallback` when absent.
inline bool bool_query(const Request& request, std::string_view name, bool fallback = false) {
  const auto raw = request.query_param(name);
  return raw ? schemas::parse_bool_parameter(schemas::ParameterSource::query, name, *raw) : fallback;
}

inline std::string text_query(const Request& request, std::string_view name, std::string fallback = {}) {
  return request.query_param(name).value_or(std::move(fallback));
}

}  // namespace korv::console
