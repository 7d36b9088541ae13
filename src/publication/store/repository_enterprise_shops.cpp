/*
 * Creates, changes and deletes the top-level `stores` rows that hang on a profile, with one
 * `connect_immediate` unit per call. Create and update take the same path: the name is trimmed,
 * the market type is turned into a route, a taken name is refused, and the write runs inside
 * `with_unique_name` as a second guard. Delete first refuses a shop with work under way, then
 * clears the dependent tables before the shop rows.
 */
#include "publication/store/repository_enterprise_shops.h"

#include <sqlite3.h>

#include <string>

#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/db/row_json.h"
#include "store/reference/markets.h"
#include "store/requests/publication_requests.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

std::string shop_name(std::string_view requested) {
  std::string name = text::trim(requested);
  if (name.empty()) throw ValidationError("企业店铺名称不能为空");
  return name;
}

// On an update, `shop_id` keeps the shop from clashing with its own name. On a create it is the
// new id, which no row has yet, so the whole table is compared.
void refuse_taken_name(RetryingConnection& conn, const std::string& name, std::string_view shop_id) {
  if (!conn.execute("SELECT 1 FROM stores WHERE name = ? AND id <> ?", {name, shop_id}).empty())
    throw ValidationError(std::string(MESSAGE_ENTERPRISE_SHOP_NAME_TAKEN));
}

// The check above runs inside the write lock; a writer that bypasses it still meets the table's
// unique rule, which the operator sees with the same text.
template <class F>
void with_unique_name(F&& write) {
  try {
    write();
  } catch (const SqliteIntegrityError& error) {
    // The comparison is with SQLite's extended code, so a foreign key or NOT NULL failure, which
    // carries another code, passes on unchanged instead of being reported as a taken name.
    if (error.code() == SQLITE_CONSTRAINT_UNIQUE) throw ValidationError(std::string(MESSAGE_ENTERPRISE_SHOP_NAME_TAKEN));
    throw;
  }
}

}  // namespace

ordered_json EnterpriseShopFamily::create_enterprise_shop(const schemas::EnterpriseShopCreate& request) const {
  // The request's address and key were only validated; the route decides both.
  const markets::PublicationRoute route = markets::publication_route(request.market_type);
  const std::string name = shop_name(request.name);
  const std::string id = ctx().new_id();
  db().connect_immediate([&](RetryingConnection& conn) {
    // Checked under the write lock, so the profile cannot be deleted between this check and the
    // insert.
    if (conn.execute("SELECT 1 FROM enterprise_profiles WHERE id = ?", {request.enterprise_profile_id}).empty())
      throw ValidationError("企业 Profile 不存在");
    refuse_taken_name(conn, name, id);
    const std::string now = ctx().now_iso();
    with_unique_name([&] {
      conn.execute(
          "INSERT INTO stores (id, name, enterprise_profile_id, market_type, publish_url, automation_key, enabled, "
          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
          {id, name, request.enterprise_profile_id, request.market_type, route.url_template, route.automation_key, now,
           now});
    });
  });
  // Built from the same values that were bound to the insert, so no second read is needed.
  return ordered_json{{"id", id},
                      {"name", name},
                      {"enterprise_profile_id", request.enterprise_profile_id},
                      {"publish_url", route.url_template},
                      {"automation_key", route.automation_key},
                      {"market_type", request.market_type},
                      {"enabled", 1}};
}

ordered_json EnterpriseShopFamily::update_enterprise_shop(std::string_view profile_id, std::string_view shop_id,
                                                          const schemas::EnterpriseShopUpdate& request) const {
  const std::string name = shop_name(request.name);
  return db().connect_immediate([&](RetryingConnection& conn) {
    // Finds the shop by id and profile alone; the conditions on top level and enabled are left to
    // the UPDATE below.
    const auto row =
        conn.execute("SELECT market_type FROM stores WHERE id = ? AND enterprise_profile_id = ?", {shop_id, profile_id})
            .fetchone();
    if (!row) throw NotFoundError(std::string(MESSAGE_ENTERPRISE_SHOP_NOT_FOUND));
    // Three sources in order: the requested type, the stored one, then western for a row whose
    // type is blank. A change of name alone therefore still rewrites address and key from the
    // route of the stored type.
    std::string market_type = request.market_type ? *request.market_type : text::trim(row->text("market_type"));
    if (market_type.empty()) market_type = std::string(markets::MARKET_TYPE_WESTERN);
    const markets::PublicationRoute route = markets::publication_route(market_type);
    refuse_taken_name(conn, name, shop_id);
    with_unique_name([&] {
      const auto changed = conn.execute(
          "UPDATE stores SET name = ?, market_type = ?, publish_url = ?, automation_key = ?, updated_at = ? "
          "WHERE id = ? AND enterprise_profile_id = ? AND parent_store_id IS NULL AND enabled = 1",
          {name, market_type, route.url_template, route.automation_key, ctx().now_iso(), shop_id, profile_id});
      // A sub-shop or a disabled shop passes the read above but matches no row here, so it is
      // answered like an unknown shop.
      if (changed.rowcount() == 0) throw NotFoundError(std::string(MESSAGE_ENTERPRISE_SHOP_NOT_FOUND));
    });
    // The optional needs no test: the update in this same unit has just matched the row.
    return row_to_json(*conn.execute("SELECT * FROM stores WHERE id = ?", {shop_id}).fetchone());
  });
}

void EnterpriseShopFamily::delete_enterprise_shop(std::string_view profile_id, std::string_view shop_id) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    // There is no condition on `enabled`, so a disabled shop can be deleted too.
    if (conn.execute("SELECT 1 FROM stores WHERE id = ? AND enterprise_profile_id = ? AND parent_store_id IS NULL",
                     {shop_id, profile_id})
            .empty())
      throw NotFoundError(std::string(MESSAGE_ENTERPRISE_SHOP_NOT_FOUND));
    // A task may name the shop in either column, so both are tested against the same id.
    if (!conn.execute("SELECT 1 FROM publication_tasks WHERE enterprise_profile_id = ? "
                      "AND (shop_id = ? OR country_store_id = ?) "
                      "AND status IN ('preparing', 'filling', 'ready_for_manual_publish') LIMIT 1",
                      {profile_id, shop_id, shop_id})
             .empty())
      throw ValidationError("该店铺有正在准备或待人工发布的任务，无法删除");
    // The shop and the older country sub-shops below it: rows that name a sub-shop must go too,
    // and a table from an older version may lack the cascading sub-shop reference.
    const std::string shops = "SELECT id FROM stores WHERE id = ?1 OR parent_store_id = ?1";
    conn.execute("UPDATE video_assets SET published_store_id = NULL WHERE published_store_id IN (" + shops + ")",
                 {shop_id});
    // `?1` occurs four times in the joined text and is still one parameter, so the id is bound
    // once.
    conn.execute("DELETE FROM publication_tasks WHERE shop_id IN (" + shops + ") OR country_store_id IN (" + shops + ")",
                 {shop_id});
    conn.execute("DELETE FROM publication_batches WHERE shop_id = ?", {shop_id});
    conn.execute("DELETE FROM publication_account_runtime WHERE shop_id IN (" + shops + ")", {shop_id});
    // Sub-shops go first, so that no child row points to a parent already deleted. The statements
    // above had to run earlier still, because they find the sub-shops through these rows.
    conn.execute("DELETE FROM stores WHERE parent_store_id = ?", {shop_id});
    conn.execute("DELETE FROM stores WHERE id = ?", {shop_id});
  });
}

}  // namespace korv
