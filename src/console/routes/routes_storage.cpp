// Storage routes: the summary of downloads, evidence and the video library with what the
// clean-up may reclaim, the clean-up itself, and the data-location summary and move.
#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <string>

#include "console/context.h"
#include "console/data_location.h"
#include "console/data_location_guard.h"
#include "console/http.h"
#include "console/routes/query_params.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "console/storage_service.h"
#include "store/requests/console_requests.h"

namespace korv::console {

namespace {

constexpr const char* GENERATION_RETENTION_KEY = "generation_evidence_retention_days";
constexpr const char* PUBLICATION_RETENTION_KEY = "publication_evidence_retention_days";

struct Retention {
  int generation = DEFAULT_GENERATION_EVIDENCE_RETENTION_DAYS;
  int publication = DEFAULT_PUBLICATION_EVIDENCE_RETENTION_DAYS;
};

// The clean-up body: an object of whole numbers, of which the two retention keys are read.
Retention retention_of_body(const std::string& body) {
  using schemas::Failure;
  using schemas::LocPart;
  Retention retention;
  if (body.empty()) return retention;
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) {
    throw schemas::RequestValidationError({Failure{"dict_type", {LocPart{std::string("body")}}, "Input should be a valid dictionary"}});
  }
  schemas::Failures failures;
  for (const auto& [key, value] : parsed.items()) {
    const bool whole = value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                                     std::trunc(value.get<double>()) == value.get<double>());
    if (!whole) failures.push_back(Failure{"int_type", {LocPart{std::string("body")}, LocPart{key}}, "Input should be a valid integer"});
  }
  if (!failures.empty()) throw schemas::RequestValidationError(std::move(failures));
  auto read = [&](const char* key, int fallback) {
    if (!parsed.contains(key)) return fallback;
    const double value = parsed[key].get<double>();
    // Beyond int the range check refuses it as it would the largest int.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
  };
  retention.generation = read(GENERATION_RETENTION_KEY, retention.generation);
  retention.publication = read(PUBLICATION_RETENTION_KEY, retention.publication);
  return retention;
}

}  // namespace

void register_storage_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/storage/summary", [&context](const Request& request, Response& response) {
    const int generation = int_query(request, GENERATION_RETENTION_KEY, DEFAULT_GENERATION_EVIDENCE_RETENTION_DAYS);
    const int publication = int_query(request, PUBLICATION_RETENTION_KEY, DEFAULT_PUBLICATION_EVIDENCE_RETENTION_DAYS);
    response.json(map_invalid([&] { return context.storage().summary(generation, publication); }));
  });
  routes.post("/api/storage/cleanup", [&context](const Request& request, Response& response) {
    const Retention retention = retention_of_body(request.body);
    response.json(map_invalid([&] { return context.storage().cleanup(retention.generation, retention.publication); }));
  });
}

void register_data_location_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/data-location", [&context](const Request&, Response& response) {
    response.json(context.data_location().summary(context.data_location_migration_available()));
  });
  routes.post("/api/data-location/migrate", [&context](const Request& request, Response& response) {
    const auto migration = schemas::parse_DataLocationMigration(request.body);
    response.json(guarded_data_location_move(context, migration.target_path, response));
  });
}

}  // namespace korv::console
