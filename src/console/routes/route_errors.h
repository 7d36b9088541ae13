#pragma once
// How a route translates the errors of the one operation it calls. Each helper runs the
// operation and turns only the errors it names into an answer {"detail": message}; anything
// else travels on and becomes the plain-text 500 of the transport. A request body that fails
// its model (schemas::RequestValidationError) needs no helper: the transport answers it with
// the 422 failure list wherever it is raised.
#include <utility>

#include "cloud/cloud_api_error.h"
#include "console/http.h"
#include "store/base/errors.h"

namespace korv::console {

// The store's not-found error becomes 404 and its validation error (BackupError is one) 422,
// with the message exactly as the store wrote it.
template <class F>
decltype(auto) map_store_errors(F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const NotFoundError& error) {
    throw HttpError(404, error.what());
  } catch (const ValidationError& error) {
    throw HttpError(422, error.what());
  }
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

// Both of the above, for operations that reach the store and the cloud.
template <class F>
decltype(auto) map_store_and_cloud_errors(F&& operation) {
  return map_store_errors([&]() -> decltype(auto) { return map_cloud_errors(std::forward<F>(operation)); });
}

}  // namespace korv::console
