#pragma once
// The publish-account identity, and the two mapping upserts by which operator confirmations,
// quality receipts and platform successes teach the mappings inside their own unit of work.
//
// An account is known by its key when it has one, else by its display name, which the platform
// may change: a renamed account stays one account, and a name-only account never matches a keyed
// row. Mapping uniqueness, disabling, the daily cap of task creation and the claims' skips of
// disabled or paused accounts compare identities through the fragments below; the health rows of
// `publication_account_runtime` themselves are matched by key and name exactly.
//
// The fragments are constant SQL text; values are always bound (`identity_params`).
#include <string>
#include <string_view>

#include "store/db/database.h"

namespace korv {

class StoreContext;

namespace publish_identity {

// A `tiktok_publish_account_mappings` row (unqualified columns) whose identity equals the bound
// account; parameters `identity_params(key, name)`.
inline constexpr std::string_view MAPPING_IDENTITY_SQL =
    "(CASE WHEN ? <> '' THEN account_key = ? ELSE account_key = '' AND account_name = ? END)";
// A `publication_tasks` row (unqualified columns) whose account identity equals the bound account;
// parameters `identity_params(key, name)`.
inline constexpr std::string_view TASK_IDENTITY_SQL =
    "(CASE WHEN ? <> '' THEN tiktok_publish_account_key = ? "
    "ELSE tiktok_publish_account_key = '' AND tiktok_publish_account_name = ? END)";
// A row aliased `m` with `account_key` and `account_name` (a mapping or a health row) whose
// identity equals that of the task aliased `t`; no parameters.
inline constexpr std::string_view ROW_MATCHES_TASK_IDENTITY_SQL =
    "(CASE WHEN t.tiktok_publish_account_key <> '' THEN m.account_key = t.tiktok_publish_account_key "
    "ELSE m.account_key = '' AND m.account_name = t.tiktok_publish_account_name END)";

// The three parameters of the bound fragments, in their order.
SqlParams identity_params(const std::string& account_key, const std::string& account_name);

}  // namespace publish_identity

// Where a mapping was learned (`source`, stored cut to 80 characters).
inline constexpr std::string_view MAPPING_SOURCE_MANUAL = "manual";
inline constexpr std::string_view MAPPING_SOURCE_QUALITY_SUBMITTED = "quality_submitted";
inline constexpr std::string_view MAPPING_SOURCE_CONFIRMED_PUBLISH = "confirmed_publish";
inline constexpr std::string_view MAPPING_SOURCE_PLATFORM_SUCCESS = "platform_success";

// `_upsert_product_listing_mapping`, in the caller's unit of work: the trimmed TikTok product id
// becomes the active mapping of (product, shop, market), lifting a review. An empty id changes
// nothing (false). The market code is normalised through the market table; an unlisted code is
// the market table's ValidationError.
bool upsert_product_listing_mapping(RetryingConnection& conn, const StoreContext& ctx, std::string_view product_id,
                                    std::string_view shop_id, std::string_view market_code,
                                    std::string_view tiktok_product_id, std::string_view source);

// `_upsert_tiktok_publish_account_mapping`, in the caller's unit of work: inserts the account
// enabled, or refreshes the row of the same identity (a keyed row also takes a new non-empty
// name). An existing row's status is never changed here, so a disabled account stays disabled.
// Key and name both empty change nothing (false).
bool upsert_tiktok_publish_account_mapping(RetryingConnection& conn, const StoreContext& ctx, std::string_view shop_id,
                                           std::string_view market_code, std::string_view account_key,
                                           std::string_view account_name, std::string_view source);

}  // namespace korv
