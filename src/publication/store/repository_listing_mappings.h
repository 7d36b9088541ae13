#pragma once
// Product listing mappings (`product_listing_mappings`): which TikTok product id stands for a
// catalogue product in a shop and market. Only `active` mappings are used by task creation and
// batch planning; a failed exact lookup puts a mapping under review (`needs_review`), and its next
// upsert makes it active again. Built from the store's shared context:
// `ProductListingMappingFamily(repo.shared_context())`.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "store/repository.h"

namespace korv {

namespace schemas {
struct ProductListingMappingUpsert;
}
class Row;

class ProductListingMappingFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // Every mapping of the product, active and under review, by shop name and market code, with
  // `country`, `shop_name` and `enterprise_profile_name`. NotFoundError "商品不存在".
  nlohmann::ordered_json list_product_listing_mappings(std::string_view product_id) const;
  // The operator's mapping (source "manual"), answered with `country` and the two names.
  nlohmann::ordered_json upsert_product_listing_mapping(std::string_view product_id,
                                                        const schemas::ProductListingMappingUpsert& request) const;
  // The active mapping of (product, shop, market) with `country`, or nullopt.
  std::optional<nlohmann::ordered_json> resolve_product_listing_mapping(std::string_view product_id,
                                                                        std::string_view shop_id,
                                                                        std::string_view country_code) const;
  // NotFoundError "商品 ID 映射不存在" when the product has no mapping of that id.
  void delete_product_listing_mapping(std::string_view product_id, std::string_view mapping_id) const;
  // The mapping whose TikTok id is the task's product reference goes under review; never deleted.
  // A task without reference (or no task) changes nothing.
  void mark_product_listing_mapping_needs_review_for_task(std::string_view task_id, std::string_view reason) const;

  // `_listing_mapping_from_row`: the row with `country` (the market's Chinese name).
  static nlohmann::ordered_json listing_mapping_from_row(const Row& row);
};

}  // namespace korv
