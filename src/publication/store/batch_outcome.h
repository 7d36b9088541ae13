#pragma once
// The outcome step that every success and failure of a publication task runs inside the
// writer's unit of work: the batch's cooldown, completion and failure breakers, and the publish
// account's health counters. Health rows are matched by shop, market, key and name exactly.
// Failures of tasks outside a batch count nowhere; attention outcomes count for no breaker and
// no account.
#include <string>
#include <string_view>

namespace korv {

class Row;
class RetryingConnection;
class StoreContext;

inline constexpr int BATCH_SUCCESS_COOLDOWN_SECONDS = 60;
inline constexpr int BATCH_FAILURE_COOLDOWN_SECONDS = 180;
inline constexpr int ACCOUNT_FAILURE_PAUSE_THRESHOLD = 3;
inline constexpr int BATCH_FAILURE_BREAKER_THRESHOLD = 5;
inline constexpr int BATCH_FAILURE_WINDOW_MINUTES = 30;
inline constexpr int BATCH_FAILURE_WINDOW_MINIMUM_TASKS = 4;

inline constexpr std::string_view MESSAGE_ACCOUNT_PAUSED_AFTER_FAILURES = "同账号连续普通失败 3 次";
inline constexpr std::string_view MESSAGE_BATCH_CONSECUTIVE_FAILURES = "全批次连续普通失败 5 次";
inline constexpr std::string_view MESSAGE_BATCH_FAILURE_RATE = "30 分钟内失败率超过 50%";

// A batch's cooldown end `seconds` from now, in SQLite's date-time form as the scheduled claim
// compares it.
std::string batch_cooldown_end(const StoreContext& ctx, int seconds);

// `_update_batch_outcome`. The task row gives `publication_batch_id`, `shop_id`, `country_code`,
// `tiktok_publish_account_key` and `tiktok_publish_account_name`; on a failure its own status and
// `updated_at` are already written, so the failure window counts it. Raises nothing of its own.
void update_batch_outcome(RetryingConnection& conn, const StoreContext& ctx, const Row& task, bool succeeded,
                          bool attention = false);

}  // namespace korv
