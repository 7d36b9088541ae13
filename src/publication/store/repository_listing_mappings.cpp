/*
 * Stores and looks up which TikTok product id a catalogue product has in a given shop and market.
 * List, upsert and resolve first check in their own unit that the product exists, so an unknown
 * product raises an error while a known one without mappings gives an empty answer. Upsert and
 * resolve take the market code from the market table, so storing and searching use one spelling.
 * Returned mappings pass through `listing_mapping_from_row`, which adds the country name.
 */
#include "publication/store/repository_listing_mappings.h"

#include <string>

#include "publication/store/account_identity.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/db/row_json.h"
#include "store/reference/markets.h"
#include "store/requests/publication_requests.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

// Upper bound for the stored failure text; a longer reason is cut before it is written.
constexpr std::size_t FAILURE_REASON_MAX_CHARACTERS = 1000;

// The join with `stores` drops a mapping whose shop row is gone, while the left join keeps one
// whose shop has no profile and gives it an empty profile name. The text stops before WHERE so
// that callers can add their own condition.
constexpr const char* MAPPING_WITH_NAMES_SQL =
    "SELECT m.*, s.name AS shop_name, COALESCE(p.name, '') AS enterprise_profile_name "
    "FROM product_listing_mappings m JOIN stores s ON s.id = m.shop_id "
    "LEFT JOIN enterprise_profiles p ON p.id = s.enterprise_profile_id ";

void require_product(RetryingConnection& conn, std::string_view product_id) {
  if (conn.execute("SELECT 1 FROM products WHERE id = ?", {product_id}).empty()) throw NotFoundError("商品不存在");
}

}  // namespace

ordered_json ProductListingMappingFamily::listing_mapping_from_row(const Row& row) {
  ordered_json answer = row_to_json(row);
  // A code the market table does not know gives an empty `country`, so such a row can still be
  // listed.
  const markets::Market* market = markets::find_market(row.text("country_code"));
  answer["country"] = market ? market->country_name : std::string();
  return answer;
}

ordered_json ProductListingMappingFamily::list_product_listing_mappings(std::string_view product_id) const {
  const auto rows = db().connect([&](RetryingConnection& conn) {
    require_product(conn, product_id);
    return conn.execute(std::string(MAPPING_WITH_NAMES_SQL) + "WHERE m.product_id = ? ORDER BY s.name, m.country_code",
                        {product_id})
        .fetchall();
  });
  ordered_json answer = ordered_json::array();
  for (const Row& row : rows) answer.push_back(listing_mapping_from_row(row));
  return answer;
}

ordered_json ProductListingMappingFamily::upsert_product_listing_mapping(
    std::string_view product_id, const schemas::ProductListingMappingUpsert& request) const {
  return db().connect_immediate([&](RetryingConnection& conn) {
    require_product(conn, product_id);
    const std::string code = markets::get_market(request.country_code).code;
    // Sub-shops, disabled shops and shops without a profile row find no match and are refused
    // before anything is written.
    if (conn.execute("SELECT 1 FROM stores s JOIN enterprise_profiles p ON p.id = s.enterprise_profile_id "
                     "WHERE s.id = ? AND s.parent_store_id IS NULL AND s.enabled = 1",
                     {request.shop_id})
            .empty())
      throw ValidationError("请选择有效的企业店铺");
    // The `korv::` prefix is needed: inside this class the bare name finds the member function,
    // which hides the free function of the same name.
    korv::upsert_product_listing_mapping(conn, ctx(), product_id, request.shop_id, code, request.tiktok_product_id,
                                         MAPPING_SOURCE_MANUAL);
    // Read back in the same unit, so the answer shows the row as this call left it, with the two
    // names joined in.
    const auto row = conn.execute(std::string(MAPPING_WITH_NAMES_SQL) +
                                      "WHERE m.product_id = ? AND m.shop_id = ? AND m.country_code = ?",
                                  {product_id, request.shop_id, code})
                         .fetchone();
    // The request model refuses an empty id, so the step always wrote; a blank one wrote nothing.
    if (!row) throw ValidationError("TikTok 商品 ID 不能为空");
    return listing_mapping_from_row(*row);
  });
}

std::optional<ordered_json> ProductListingMappingFamily::resolve_product_listing_mapping(
    std::string_view product_id, std::string_view shop_id, std::string_view country_code) const {
  const auto row = db().connect([&](RetryingConnection& conn) {
    require_product(conn, product_id);
    const std::string code = markets::get_market(country_code).code;
    // A mapping under review is filtered out, so the caller gets nullopt just as if none had been
    // saved. No names are joined here, so the answer lacks `shop_name` and
    // `enterprise_profile_name`.
    return conn
        .execute(
            "SELECT * FROM product_listing_mappings WHERE product_id = ? AND shop_id = ? AND country_code = ? "
            "AND status = 'active'",
            {product_id, shop_id, code})
        .fetchone();
  });
  if (!row) return std::nullopt;
  return listing_mapping_from_row(*row);
}

void ProductListingMappingFamily::delete_product_listing_mapping(std::string_view product_id,
                                                                 std::string_view mapping_id) const {
  db().connect([&](RetryingConnection& conn) {
    // Both ids must match, so a mapping id that belongs to another product deletes nothing and
    // raises the error.
    if (conn.execute("DELETE FROM product_listing_mappings WHERE id = ? AND product_id = ?", {mapping_id, product_id})
            .rowcount() == 0)
      throw NotFoundError("商品 ID 映射不存在");
  });
}

void ProductListingMappingFamily::mark_product_listing_mapping_needs_review_for_task(std::string_view task_id,
                                                                                     std::string_view reason) const {
  db().connect([&](RetryingConnection& conn) {
    // The product is found through the task's video. The shop is `shop_id`, or `country_store_id`
    // where the first is NULL.
    const auto task = conn.execute(
                              "SELECT t.product_reference, COALESCE(t.shop_id, t.country_store_id) AS shop_id, "
                              "t.country_code, va.product_id FROM publication_tasks t "
                              "JOIN video_assets va ON va.id = t.video_asset_id WHERE t.id = ?",
                              {task_id})
                          .fetchone();
    if (!task) return;
    const std::string reference = text::trim(task->text("product_reference"));
    if (reference.empty()) return;
    const std::string now = ctx().now_iso();
    // Matching the TikTok id as well spares a mapping that was corrected in the meantime: if the
    // task carries 111 and the mapping now holds 222, no row matches and the mapping stays active.
    // Matching no row is not an error.
    conn.execute(
        "UPDATE product_listing_mappings SET status = 'needs_review', last_failed_at = ?, failure_reason = ?, "
        "updated_at = ? WHERE product_id = ? AND shop_id = ? AND country_code = ? AND tiktok_product_id = ?",
        {now, text::cut(reason, FAILURE_REASON_MAX_CHARACTERS), now, task->text("product_id"), task->text("shop_id"),
         task->text("country_code"), reference});
  });
}

}  // namespace korv
