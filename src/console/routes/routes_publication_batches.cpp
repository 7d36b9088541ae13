// Publication-batch and paused-account routes. The preview and the creation pass the feature
// switches first (scheduled publication only for a scheduled body); a body's start date defaults
// to the desktop date of the store's clock, on which every plan is made.
#include <nlohmann/json.hpp>

#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/routes/publication_switches.h"
#include "console/routes/query_params.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "publication/store/repository_publication_batches.h"
#include "store/reference/markets.h"
#include "store/repository.h"
#include "store/requests/publication_requests.h"

namespace korv::console {

namespace {

// Built anew from the repository's shared context on every call, so no handler keeps a family
// between requests.
PublicationBatchFamily batches(ConsoleContext& context) { return PublicationBatchFamily(context.repo().shared_context()); }

// Preview and creation both take their body from here, so the two refuse the same input in the
// same order. The publishing switch comes before the parse, so with publishing off even a
// malformed body meets that refusal first; the scheduled switch has to wait for the parse, since
// it depends on publish_mode.
schemas::PublicationBatchCreate batch_body(ConsoleContext& context, const Request& request) {
  require_publishing(context);
  // The default date is worked out per request, so a console left running past midnight moves to
  // the new day by itself.
  auto body = schemas::parse_PublicationBatchCreate(request.body, markets::format_desktop_date(context.repo().context().now()));
  if (body.publish_mode == "scheduled_publish") require_scheduled_publication(context);
  return body;
}

}  // namespace

void register_publication_batch_routes(Routes& routes, ConsoleContext& context) {
  routes.post("/api/publication-batches/preview", [&context](const Request& request, Response& response) {
    const auto body = batch_body(context, request);
    response.json(map_invalid([&] { return batches(context).preview_publication_batch(body); }));
  });
  routes.get("/api/publication-batches/product-options", [&context](const Request& request, Response& response) {
    // A query without asset_scope is treated as "today".
    const std::string scope = text_query(request, "asset_scope", "today");
    response.json(map_invalid([&] { return batches(context).list_publication_batch_product_options(scope); }));
  });
  // The store is asked to create only after batch_body has passed; unlike the preview, creation
  // maps both store errors and answers 201.
  routes.post("/api/publication-batches", [&context](const Request& request, Response& response) {
    const auto body = batch_body(context, request);
    response.json(map_store_errors([&] { return batches(context).create_publication_batch(body); }), 201);
  });
  routes.get("/api/publication-batches", [&context](const Request&, Response& response) {
    response.json(batches(context).list_publication_batches(PUBLICATION_BATCH_LIST_LIMIT));
  });
  // No feature switch is consulted in this handler, unlike preview and creation.
  routes.post("/api/publication-batches/{batch_id}/resume", [&context](const Request& request, Response& response) {
    response.json(map_invalid([&] { return batches(context).resume_publication_batch(request.path_param("batch_id")); }));
  });
  routes.get("/api/publication-accounts/paused", [&context](const Request& request, Response& response) {
    // Read before the store is asked, as the list is made for one shop.
    const std::string shop_id = required_query(request, "shop_id");
    response.json(batches(context).list_paused_publication_accounts(shop_id));
  });
  routes.post("/api/publication-accounts/resume", [&context](const Request& request, Response& response) {
    // Parsed outside map_invalid, which covers only the refusals of the store call below.
    const auto body = schemas::parse_PublicationAccountResume(request.body);
    response.json(map_invalid([&] {
      return batches(context).resume_publication_account(body.shop_id, body.country_code, body.account_key,
                                                         body.account_name);
    }));
  });
}

}  // namespace korv::console
