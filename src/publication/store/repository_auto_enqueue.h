#pragma once
// Auto-enqueue of new videos: when a job completion has committed its video assets, each new
// asset may get a publication task for the shop its task group (or, for older groups and imports,
// its product) names, planned on the desktop clock. The outcome is written on the asset
// (`auto_queue_state`, `auto_queue_message`) for the video library. Runs once per asset, never
// retries, and never fails its caller. Built from the store's shared context:
// `AutoEnqueueFamily(repo.shared_context())`.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/base/clock.h"
#include "store/repository.h"

namespace korv {

class RetryingConnection;

inline constexpr std::string_view AUTO_QUEUE_STATE_QUEUED = "queued";
inline constexpr std::string_view AUTO_QUEUE_STATE_NEEDS_ATTENTION = "needs_attention";
inline constexpr std::size_t AUTO_QUEUE_MESSAGE_MAX_CHARS = 500;

// A plan on the desktop clock.
struct AutoEnqueuePlan {
  std::string date;  // YYYY-MM-DD
  std::string time;  // HH:MM
  bool exact = false;
  std::string note_prefix{};
};

// `_auto_enqueue_schedule` by the slot setting: "three_minutes", "custom" (against now plus 2
// minutes) or a market slot. A market whose zone cannot be loaded falls back to the three-minute
// rule with a note; an unknown slot throws ValidationError.
AutoEnqueuePlan auto_enqueue_schedule(std::string_view market_code, std::string_view slot, std::string_view custom_time,
                                      TimePoint now);

class AutoEnqueueFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // Answer {queued, needs_attention, skipped[, reason]}. Never throws.
  nlohmann::ordered_json auto_enqueue_publication_tasks(const std::vector<std::string>& asset_ids) const;

 private:
  struct Settings {
    bool scheduled_enabled = false;
    bool legacy_auto_quality_enabled = false;
    std::string slot;
    std::string custom_time;
  };
  // (state, note), or nullopt when the asset is left alone.
  std::optional<std::pair<std::string, std::string>> enqueue_single_asset(const std::string& asset_id,
                                                                          const Settings& settings) const;
  void record_asset_auto_queue_state(const std::string& asset_id, std::string_view state, std::string_view note) const;
};

// `_resolve_auto_quality_shop`: (shop id, reason), exactly one of the two non-empty.
std::pair<std::string, std::string> resolve_auto_quality_shop(RetryingConnection& conn, std::string_view product_id,
                                                              std::string_view configured_shop_id);

}  // namespace korv
