#pragma once
// The one place a route translates the errors of the one operation it calls. Each helper runs
// the operation and turns only the errors it names into an answer {"detail": message}; anything
// else travels on and becomes the plain-text 500 of the transport. A request body that fails
// its model (schemas::RequestValidationError) needs no helper: the transport answers it with
// the 422 failure list wherever it is raised.
#include <exception>
#include <string>
#include <utility>

#include "cloud/cloud_api_error.h"
#include "cloud/script_generator.h"
#include "console/http.h"
#include "store/base/errors.h"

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

// The store's not-found error becomes 404 and its validation error (BackupError is one) 422,
// with the message exactly as the store wrote it.
template <class F>
decltype(auto) map_store_errors(F&& operation) {
  return map_not_found([&]() -> decltype(auto) { return map_invalid(std::forward<F>(operation)); });
}

// A cloud failure carries its own status code and console-safe message.
template <class F>
decltype(auto) map_cloud_errors(F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const cloud::CloudApiError& error) {
    throw HttpError(error.status_code(), error.what());
  }
}

// The store's and the cloud's mappings together, for operations that reach both.
template <class F>
decltype(auto) map_store_and_cloud_errors(F&& operation) {
  return map_store_errors([&]() -> decltype(auto) { return map_cloud_errors(std::forward<F>(operation)); });
}

// A script generator's own failure (provider, agent, answer format) is a bad gateway, over the
// store's and the cloud's mappings; anything else (SQLite, the file system) stays unexpected.
template <class F>
decltype(auto) map_script_generator_errors(F&& operation) {
  return map_store_and_cloud_errors([&]() -> decltype(auto) {
    try {
      return std::forward<F>(operation)();
    } catch (const cloud::ScriptGeneratorError& error) {
      throw HttpError(502, error.what());
    }
  });
}

// Every error of the operation, whatever its kind, becomes 422 with its message; an answer
// already decided (the maintenance gate's 503) passes unchanged.
template <class F>
decltype(auto) map_all_errors_to_invalid(F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& error) {
    throw HttpError(422, error.what());
  }
}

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

}  // namespace korv::console
