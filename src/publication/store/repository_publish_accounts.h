#pragma once
// Publish account mappings (`tiktok_publish_account_mappings`): which publish accounts a shop may
// publish with in a market. At most one row per shop, market and account identity (see
// account_identity.h). An account is enabled until the operator or the platform's refusal
// disables it, and enabled again only by the operator. Built from the store's shared context:
// `PublishAccountMappingFamily(repo.shared_context())`.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "store/repository.h"

namespace korv {

namespace schemas {
struct TikTokPublishAccountMappingUpsert;
}

inline constexpr std::string_view MESSAGE_OPERATOR_DISABLED_ACCOUNT = "由操作员手动禁用";

class PublishAccountMappingFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // The shop's mappings by market code, newest first within a market, each with `country`.
  // NotFoundError "企业店铺不存在" unless the shop is a top-level shop of the profile.
  nlohmann::ordered_json list_tiktok_publish_account_mappings(std::string_view profile_id,
                                                              std::string_view shop_id) const;
  // The shop's enabled mapping for the market with the latest `updated_at`, or nullopt; task
  // creation with account selection "auto" picks the same one.
  std::optional<nlohmann::ordered_json> resolve_tiktok_publish_account_mapping(std::string_view profile_id,
                                                                               std::string_view shop_id,
                                                                               std::string_view country_code) const;
  // The operator's upsert (source "manual"), then the requested status on every mapping of the
  // same identity; answers that mapping with `country`.
  nlohmann::ordered_json upsert_tiktok_publish_account_mapping(
      std::string_view profile_id, std::string_view shop_id,
      const schemas::TikTokPublishAccountMappingUpsert& request) const;
  // NotFoundError "发布账号映射不存在" when nothing of the shop was deleted.
  void delete_tiktok_publish_account_mapping(std::string_view profile_id, std::string_view shop_id,
                                             std::string_view mapping_id) const;
  // The platform refused the account that the page showed: disables the mappings of the task's
  // shop and market with that identity and journals it. Neither key nor name: false, nothing
  // changes (the account preset on the task is never used in its place). True when exactly one
  // row changed. NotFoundError "发布任务不存在".
  bool disable_tiktok_publish_account_for_task(std::string_view task_id, std::string_view reason,
                                               std::string_view account_key = {}, std::string_view account_name = {},
                                               std::string_view stage = {}) const;
};

}  // namespace korv
