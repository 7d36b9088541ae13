// Seller-centre routes: profiles with their login windows, shops, publish-account mappings,
// product listing mappings, and the market table with its recommended publication times.
#include <nlohmann/json.hpp>

#include <string>

#include "console/context.h"
#include "console/http.h"
#include "console/profile_login.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "console/routes/query_params.h"
#include "publication/store/repository_enterprise_profiles.h"
#include "publication/store/repository_enterprise_shops.h"
#include "publication/store/repository_listing_mappings.h"
#include "publication/store/repository_publish_accounts.h"
#include "store/reference/markets.h"
#include "store/repository.h"
#include "store/requests/publication_requests.h"

namespace korv::console {

namespace {

using nlohmann::ordered_json;

// The names in braces are the ones the handlers pass to path_param, so renaming one here means
// changing those calls too.
constexpr const char* PROFILE_PATH = "/api/enterprise-profiles/{profile_id}";
constexpr const char* SHOP_PATH = "/api/enterprise-profiles/{profile_id}/shops/{shop_id}";
constexpr const char* ACCOUNTS_PATH = "/api/enterprise-profiles/{profile_id}/shops/{shop_id}/publish-accounts";
constexpr const char* LISTINGS_PATH = "/api/products/{product_id}/listing-mappings";

// path(PROFILE_PATH, "/login") gives "/api/enterprise-profiles/{profile_id}/login".
std::string path(const char* base, const char* rest = "") { return std::string(base) + rest; }

// A profile's answer once its login window has started; the profile stays as it is when the
// window cannot start.
void answer_with_window(ConsoleContext& context, const ordered_json& profile, Response& response, int status) {
  // Started before the answer is written, so login_window_started is sent as true only after
  // open_window has returned without an error. On creation the profile is already stored by then;
  // if the window fails, the /login route can open it again without a second create.
  open_window(MESSAGE_LOGIN_WINDOW_FAILED, [&] { launch_enterprise_profile_login(context, profile); });
  response.json(ordered_json{{"profile", profile}, {"login_window_started", true}}, status);
}

// No match is answered with a JSON null body rather than an error, so a caller can tell "nothing
// mapped" from a refused request. The ordered_json(nullptr) gives both branches of the ?: one
// type.
void answer_optional(Response& response, const std::optional<ordered_json>& record) {
  response.json(record ? *record : ordered_json(nullptr));
}

void register_enterprise_profile_routes(Routes& routes, ConsoleContext& context) {
  routes.get("/api/enterprise-profiles", [&context](const Request&, Response& response) {
    response.json(EnterpriseProfileFamily(context.repo().shared_context()).list_enterprise_profiles());
  });
  routes.post("/api/enterprise-profiles", [&context](const Request& request, Response& response) {
    const auto create = schemas::parse_EnterpriseProfileCreate(request.body);
    // The created record is kept, since the login launch and the answer both take it.
    const auto profile =
        map_invalid([&] { return EnterpriseProfileFamily(context.repo().shared_context()).create_enterprise_profile(create); });
    answer_with_window(context, profile, response, 201);
  });
  routes.put(PROFILE_PATH, [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_EnterpriseProfileUpdate(request.body);
    response.json(map_store_errors([&] {
      return EnterpriseProfileFamily(context.repo().shared_context())
          .update_enterprise_profile(request.path_param("profile_id"), update);
    }));
  });
  // Unlike a Doubao profile, a seller-centre profile may open its window in any status.
  routes.post(path(PROFILE_PATH, "/login"), [&context](const Request& request, Response& response) {
    // Looked up first: an unknown profile is refused before any window is opened.
    const auto profile = map_store_errors([&] {
      return EnterpriseProfileFamily(context.repo().shared_context()).get_enterprise_profile(request.path_param("profile_id"));
    });
    answer_with_window(context, profile, response, 200);
  });
  // Unlike creation and login, this opens no window; it goes only to the store.
  routes.post(path(PROFILE_PATH, "/confirm-login"), [&context](const Request& request, Response& response) {
    response.json(map_store_errors([&] {
      return EnterpriseProfileFamily(context.repo().shared_context())
          .confirm_enterprise_profile_login(request.path_param("profile_id"));
    }));
  });
  routes.del(PROFILE_PATH, [&context](const Request& request, Response& response) {
    // no_content is reached only when the store call returns; a refusal leaves through
    // map_store_errors.
    map_store_errors([&] {
      EnterpriseProfileFamily(context.repo().shared_context()).delete_enterprise_profile(request.path_param("profile_id"));
    });
    response.no_content();
  });
}

void register_shop_routes(Routes& routes, ConsoleContext& context) {
  routes.post(path(PROFILE_PATH, "/shops"), [&context](const Request& request, Response& response) {
    const auto create = schemas::parse_EnterpriseShopCreate(request.body);
    // The store call takes the profile only from the body, so a body naming another profile than
    // the path would create the shop under the wrong one. With path p1 and body p2 the request
    // ends here with 422.
    if (create.enterprise_profile_id != request.path_param("profile_id")) raise_http(422, "企业 Profile 参数不一致");
    response.json(map_invalid([&] { return EnterpriseShopFamily(context.repo().shared_context()).create_enterprise_shop(create); }),
                  201);
  });
  routes.put(SHOP_PATH, [&context](const Request& request, Response& response) {
    const auto update = schemas::parse_EnterpriseShopUpdate(request.body);
    // Profile and shop IDs both go to the store, as the path names a shop within a profile.
    response.json(map_store_errors([&] {
      return EnterpriseShopFamily(context.repo().shared_context())
          .update_enterprise_shop(request.path_param("profile_id"), request.path_param("shop_id"), update);
    }));
  });
  routes.del(SHOP_PATH, [&context](const Request& request, Response& response) {
    map_store_errors([&] {
      EnterpriseShopFamily(context.repo().shared_context())
          .delete_enterprise_shop(request.path_param("profile_id"), request.path_param("shop_id"));
    });
    response.no_content();
  });
}

void register_publish_account_routes(Routes& routes, ConsoleContext& context) {
  routes.get(ACCOUNTS_PATH, [&context](const Request& request, Response& response) {
    // The input is just two path IDs, with no query or body, and only the not-found error is
    // mapped.
    response.json(map_not_found([&] {
      return PublishAccountMappingFamily(context.repo().shared_context())
          .list_tiktok_publish_account_mappings(request.path_param("profile_id"), request.path_param("shop_id"));
    }));
  });
  // No GET is registered here on ACCOUNTS_PATH with /{mapping_id}, so "resolve" is not mistaken
  // for a mapping ID; only the delete route has that placeholder.
  routes.get(path(ACCOUNTS_PATH, "/resolve"), [&context](const Request& request, Response& response) {
    // Read before the store is asked, since a mapping is resolved for one country.
    const std::string country_code = required_query(request, "country_code");
    answer_optional(response, map_store_errors([&] {
                      return PublishAccountMappingFamily(context.repo().shared_context())
                          .resolve_tiktok_publish_account_mapping(request.path_param("profile_id"),
                                                                  request.path_param("shop_id"), country_code);
                    }));
  });
  routes.post(ACCOUNTS_PATH, [&context](const Request& request, Response& response) {
    const auto upsert = schemas::parse_TikTokPublishAccountMappingUpsert(request.body);
    // An upsert either adds a mapping or updates one, and both cases answer 201; the status does
    // not tell the caller which happened.
    response.json(map_store_errors([&] {
                    return PublishAccountMappingFamily(context.repo().shared_context())
                        .upsert_tiktok_publish_account_mapping(request.path_param("profile_id"),
                                                               request.path_param("shop_id"), upsert);
                  }),
                  201);
  });
  routes.del(path(ACCOUNTS_PATH, "/{mapping_id}"), [&context](const Request& request, Response& response) {
    // The mapping ID is passed together with its profile and shop, so the store has the whole path
    // to match against.
    map_not_found([&] {
      PublishAccountMappingFamily(context.repo().shared_context())
          .delete_tiktok_publish_account_mapping(request.path_param("profile_id"), request.path_param("shop_id"),
                                                 request.path_param("mapping_id"));
    });
    response.no_content();
  });
}

// Listing mappings hang off a product, not a profile, so resolving one takes the shop from the
// query instead of the path.
void register_listing_routes(Routes& routes, ConsoleContext& context) {
  routes.get(LISTINGS_PATH, [&context](const Request& request, Response& response) {
    response.json(map_not_found([&] {
      return ProductListingMappingFamily(context.repo().shared_context())
          .list_product_listing_mappings(request.path_param("product_id"));
    }));
  });
  routes.post(LISTINGS_PATH, [&context](const Request& request, Response& response) {
    const auto upsert = schemas::parse_ProductListingMappingUpsert(request.body);
    // As with publish accounts, the answer is 201 for an added and an updated mapping alike.
    response.json(map_store_errors([&] {
                    return ProductListingMappingFamily(context.repo().shared_context())
                        .upsert_product_listing_mapping(request.path_param("product_id"), upsert);
                  }),
                  201);
  });
  routes.get(path(LISTINGS_PATH, "/resolve"), [&context](const Request& request, Response& response) {
    const std::string shop_id = required_query(request, "shop_id");
    const std::string country_code = required_query(request, "country_code");
    // Three values pick the mapping: the product from the path, the shop and country from the
    // query. When none fits, the body is null.
    answer_optional(response, map_store_errors([&] {
                      return ProductListingMappingFamily(context.repo().shared_context())
                          .resolve_product_listing_mapping(request.path_param("product_id"), shop_id, country_code);
                    }));
  });
  routes.del(path(LISTINGS_PATH, "/{mapping_id}"), [&context](const Request& request, Response& response) {
    // Here the product and mapping IDs are enough; no shop is named.
    map_not_found([&] {
      ProductListingMappingFamily(context.repo().shared_context())
          .delete_product_listing_mapping(request.path_param("product_id"), request.path_param("mapping_id"));
    });
    response.no_content();
  });
}

void register_market_routes(Routes& routes, ConsoleContext& context) {
  // The market list needs nothing from the store, so this handler captures no context.
  routes.get("/api/markets", [](const Request&, Response& response) { response.json(markets::list_market_options()); });
  // The slot is found from the store's clock and answered on the desktop clock.
  routes.get("/api/markets/{country_code}/recommended-publication-time", [&context](const Request& request, Response& response) {
    // A query without slot uses the market table's default, wrapped in a std::string for
    // text_query, so the lookup below is always given a slot argument.
    const std::string slot = text_query(request, "slot", std::string(markets::MARKET_SLOT_DEFAULT));
    // The country and slot go to the lookup as the caller sent them; map_invalid turns its refusal
    // of either into an answer.
    response.json(map_invalid([&] {
      return markets::slot_answer_json(
          markets::recommended_publication(request.path_param("country_code"), slot, context.repo().context().now()));
    }));
  });
}

}  // namespace

// The handlers added here hold context by reference, apart from the market list, so it must
// outlive the routes.
void register_seller_centre_routes(Routes& routes, ConsoleContext& context) {
  register_enterprise_profile_routes(routes, context);
  register_shop_routes(routes, context);
  register_publish_account_routes(routes, context);
  register_listing_routes(routes, context);
  register_market_routes(routes, context);
}

}  // namespace korv::console
