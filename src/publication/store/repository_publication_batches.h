#pragma once
// Publication batches and publish-account health. A batch turns the generated, unpublished videos
// of chosen products into publication tasks for one shop: each video on a market slot of its own
// market, spread over days and over the shop's healthy publish accounts within their daily cap.
// The preview writes nothing; the creation makes every task through task creation (its checks,
// write lock and random delay) and leaves nothing of the batch behind when one of them fails.
// Built from the store's shared context: `PublicationBatchFamily(repo.shared_context())`.
//
// Clocks: plan dates, the planning start, usage, caps and quotas are on the desktop clock; the
// scope "today" compares the assets' `created_at` with the host's date, as those stamps are.
#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "store/repository.h"

namespace korv {

namespace schemas {
struct PublicationBatchCreate;
}  // namespace schemas

inline constexpr std::string_view MESSAGE_PUBLICATION_BATCH_NOT_FOUND = "批量发布计划不存在";
inline constexpr std::string_view PUBLICATION_BATCH_LOG_NAME = "publication-batch.log";
inline constexpr int PUBLICATION_BATCH_LIST_LIMIT = 30;

// `_market_code_for_asset`: the asset's country text (trimmed, case-folded) as an English name
// of the fixed table, else a market's code or Chinese name; nullopt when nothing matches.
std::optional<std::string> market_code_for_asset(std::string_view country);

class PublicationBatchFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // Products with generated videos that have no open task on any shop ("today" or "all").
  nlohmann::ordered_json list_publication_batch_product_options(std::string_view asset_scope) const;
  // The plan: shop_id, asset_scope, planned_count, excluded, items, country_summaries.
  nlohmann::ordered_json preview_publication_batch(const schemas::PublicationBatchCreate& request) const;
  // id, created_count, task_ids and the plan it followed; all or nothing.
  nlohmann::ordered_json create_publication_batch(const schemas::PublicationBatchCreate& request) const;
  // Newest first, `limit` clamped to 1..100.
  nlohmann::ordered_json list_publication_batches(int limit = PUBLICATION_BATCH_LIST_LIMIT) const;
  nlohmann::ordered_json get_publication_batch(std::string_view batch_id) const;

  nlohmann::ordered_json list_paused_publication_accounts(std::string_view shop_id) const;
  nlohmann::ordered_json resume_publication_account(std::string_view shop_id, std::string_view country_code,
                                                    std::string_view account_key,
                                                    std::string_view account_name) const;
  // Moves the drafts of paused accounts onto healthy ones and reactivates the batch.
  nlohmann::ordered_json resume_publication_batch(std::string_view batch_id) const;

  // `_record_publication_batch_failure`: one line appended to data/app/logs/publication-batch.log;
  // a file-system error is ignored.
  void record_publication_batch_failure(std::string_view batch_id, const nlohmann::ordered_json& item,
                                        const std::exception& error) const;
};

}  // namespace korv
