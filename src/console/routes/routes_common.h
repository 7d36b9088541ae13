#pragma once
// What the catalogue, profile and video-library routes share beyond route_errors.h: the mapping
// of routes whose only translated error is the store's not-found error, and query parameters
// with their defaults.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "console/http.h"
#include "store/base/errors.h"
#include "store/requests/request_models.h"

namespace korv::console {

// The store's not-found error becomes 404; every other error travels on (a validation error of
// such a route is an unexpected failure: the plain-text 500).
template <class F>
decltype(auto) map_not_found(F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const NotFoundError& error) {
    throw HttpError(404, error.what());
  }
}

// The store's validation error becomes 422; every other error travels on.
template <class F>
decltype(auto) map_invalid(F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const ValidationError& error) {
    throw HttpError(422, error.what());
  }
}

// Every error of the operation, whatever its kind, becomes 422 with its message.
template <class F>
decltype(auto) map_all_errors_to_invalid(F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const std::exception& error) {
    throw HttpError(422, error.what());
  }
}

// An integer query parameter, `fallback` when absent; an unreadable value answers the 422 list.
// A value beyond the range of int is held at its end, where the store's own range check refuses
// or clamps it as it would the largest int.
// A window launcher's refusal (folder missing, lease held elsewhere) is 422; a window that cannot
// be started is 500 with the route's own message, its lease already given back by the launcher.
inline constexpr const char* MESSAGE_LOGIN_WINDOW_FAILED = "无法打开 Profile 登录窗口：";
template <class F>
void open_window(const char* failure_message, F&& launch) {
  try {
    launch();
  } catch (const ValidationError& error) {
    throw HttpError(422, error.what());
  } catch (const std::exception& error) {
    throw HttpError(500, failure_message + std::string(error.what()));
  }
}

// A query parameter the route cannot do without: absent, it answers the 422 list at
// ["query", name].
inline std::string required_query(const Request& request, std::string_view name) {
  const auto raw = request.query_param(name);
  if (!raw) throw schemas::RequestValidationError({{"missing", {std::string("query"), std::string(name)}, "Field required"}});
  return *raw;
}

inline int int_query(const Request& request, std::string_view name, int fallback) {
  const auto raw = request.query_param(name);
  if (!raw) return fallback;
  const std::int64_t value = schemas::parse_int_parameter(schemas::ParameterSource::query, name, *raw);
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

inline std::string text_query(const Request& request, std::string_view name, std::string fallback = {}) {
  return request.query_param(name).value_or(std::move(fallback));
}

}  // namespace korv::console
