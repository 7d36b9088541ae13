/*
 * Teaches the store which TikTok product and which publish account belong to a shop and market.
 * Both upserts trim their input, turn away empty identities, normalise the market code and then
 * write with one INSERT that becomes an update on conflict. They run on the caller's connection
 * and commit nothing themselves, so a mapping stands or falls with the caller's unit of work.
 */
#include "publication/store/account_identity.h"

#include "store/base/text.h"
#include "store/reference/markets.h"
#include "store/repository.h"

namespace korv {

namespace {

constexpr std::size_t SOURCE_MAX_CHARACTERS = 80;

}  // namespace

// The key is bound twice: the CASE tests it first and compares it second. With an empty key the
// third value, the name, decides.
SqlParams publish_identity::identity_params(const std::string& account_key, const std::string& account_name) {
  return {account_key, account_key, account_name};
}

bool upsert_product_listing_mapping(RetryingConnection& conn, const StoreContext& ctx, std::string_view product_id,
                                    std::string_view shop_id, std::string_view market_code,
                                    std::string_view tiktok_product_id, std::string_view source) {
  const std::string product_reference = text::trim(tiktok_product_id);
  // Returns before the market lookup, so an empty id gives false even with an unlisted market
  // code.
  if (product_reference.empty()) return false;
  const std::string code = markets::get_market(market_code).code;
  const std::string now = ctx.now_iso();
  // On conflict the existing row keeps its id and `created_at`; the fresh id is then unused.
  // Clearing the failure fields together with setting 'active' keeps an old failure from clinging
  // to a verified mapping.
  conn.execute(
      "INSERT INTO product_listing_mappings (id, product_id, shop_id, country_code, tiktok_product_id, status, "
      "source, last_verified_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'active', ?, ?, ?, ?) "
      "ON CONFLICT(product_id, shop_id, country_code) DO UPDATE SET tiktok_product_id = excluded.tiktok_product_id, "
      "status = 'active', source = excluded.source, last_verified_at = excluded.last_verified_at, "
      "last_failed_at = NULL, failure_reason = '', updated_at = excluded.updated_at",
      {ctx.new_id(), product_id, shop_id, code, product_reference, text::cut(source, SOURCE_MAX_CHARACTERS), now, now,
       now});
  return true;
}

bool upsert_tiktok_publish_account_mapping(RetryingConnection& conn, const StoreContext& ctx, std::string_view shop_id,
                                           std::string_view market_code, std::string_view account_key,
                                           std::string_view account_name, std::string_view source) {
  const std::string key = text::trim(account_key);
  const std::string name = text::trim(account_name);
  if (key.empty() && name.empty()) return false;
  const std::string code = markets::get_market(market_code).code;
  const std::string now = ctx.now_iso();
  // One list serves both statements, so their columns must stay in the same order. The three times
  // are `last_verified_at`, `created_at` and `updated_at`.
  const SqlParams params = {ctx.new_id(), shop_id, code, key, name, text::cut(source, SOURCE_MAX_CHARACTERS), now, now,
                            now};
  // The conflict targets are the two partial unique indexes of the schema set-up: one identity,
  // one row, even when two writers insert the same account at once.
  if (!key.empty()) {
    // The WHERE of the conflict target must match the partial index, or SQLite finds no constraint
    // for it. An empty incoming name keeps the stored one: key "k1" with no name refreshes the row
    // without blanking it.
    conn.execute(
        "INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, status, "
        "source, last_verified_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'enabled', ?, ?, ?, ?) "
        "ON CONFLICT(shop_id, country_code, account_key) WHERE account_key <> '' DO UPDATE SET "
        "account_name = CASE WHEN excluded.account_name <> '' THEN excluded.account_name ELSE account_name END, "
        "source = excluded.source, last_verified_at = excluded.last_verified_at, updated_at = excluded.updated_at",
        params);
  } else {
    // The name is the identity here, so there is no name to update. A keyed row with the same name
    // lies outside this index and is not touched.
    conn.execute(
        "INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, status, "
        "source, last_verified_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'enabled', ?, ?, ?, ?) "
        "ON CONFLICT(shop_id, country_code, account_name) WHERE account_key = '' DO UPDATE SET "
        "source = excluded.source, last_verified_at = excluded.last_verified_at, updated_at = excluded.updated_at",
        params);
  }
  return true;
}

}  // namespace korv
