#pragma once
// Every wait of a publication run in one place, with the figures the seller-centre flows were
// tuned to. Tests shorten them through KORV_TEST_PUBLICATION_TIMINGS (a JSON object of field
// name to milliseconds, read only by the publication process; an unknown name is refused). The
// product never sets that variable.
#include <chrono>
#include <string>
#include <vector>

namespace korv::publication {

using std::chrono::milliseconds;

inline constexpr const char* TEST_PUBLICATION_TIMINGS_VARIABLE = "KORV_TEST_PUBLICATION_TIMINGS";

struct PublicationTimings {
  // The publication process.
  milliseconds manual_handoff{480000};
  milliseconds publish_confirmation{300000};
  milliseconds quality_poll_limit{300000};
  milliseconds lease_heartbeat{20000};
  milliseconds lease_length{120000};
  // The run.
  milliseconds navigation{60000};
  // Probes and evidence.
  milliseconds find_pass_pause{250};
  milliseconds enabled_poll{500};
  milliseconds enabled_minimum{1000};
  milliseconds enabled_progress_every{15000};
  milliseconds dom_sampler_interval{10000};
  milliseconds selection_poller_interval{2000};
  // Shop and publish-account choice.
  milliseconds click_timeout{10000};
  milliseconds shop_nav_first_wait{30000};
  milliseconds shop_nav_retry_wait{60000};
  milliseconds shop_settle_wait{15000};
  milliseconds shop_settle_poll{300};
  milliseconds shop_text_stable{800};
  milliseconds shop_menu_wait{15000};
  milliseconds shop_menu_poll{350};
  milliseconds shop_confirm_wait{30000};
  milliseconds shop_confirm_recheck{800};
  milliseconds account_trigger_wait{30000};
  milliseconds account_poll{400};
  milliseconds asia_popup_poll{350};
  milliseconds asia_popup_click_every{2000};
  milliseconds asia_confirm_wait{10000};
  milliseconds asia_confirm_poll{250};
  // Product binding and the product-name guard.
  milliseconds product_watch_poll{500};
  milliseconds product_trigger_poll{400};
  milliseconds product_trigger_trace_every{5000};
  milliseconds search_mode_wait{8000};
  milliseconds search_mode_pause{500};
  milliseconds search_input_poll{300};
  milliseconds exact_row_poll{400};
  milliseconds picker_close_poll{500};
  milliseconds product_name_boundary_wait{5000};
  // Quality submission.
  milliseconds quality_quota_wait{30000};
  milliseconds quality_quota_poll{250};
  milliseconds quality_receipt_poll{250};
  // The operator's hand-off and the success watch.
  milliseconds watch_tick{500};
  milliseconds handoff_capture_interval{5000};
  // Flow steps: the overlay-aware click.
  milliseconds overlay_click_min_budget{30000};
  milliseconds overlay_click_attempt{15000};
  milliseconds overlay_retry_pause{500};
  // The quality poll and stage two.
  milliseconds quality_list_ready_wait{90000};
  milliseconds quality_rows_probe{500};
  milliseconds stage_two_detail_settle{1500};
  milliseconds stage_two_detail_wait{60000};
  milliseconds quality_publish_signal_wait{300000};
  milliseconds quality_publish_signal_tick{1000};

  // The built-in figures with the test hook's overrides; a malformed hook value or an unknown
  // name is std::invalid_argument naming it.
  static PublicationTimings from_environment();
  // The overrides of a JSON object text applied to these figures.
  PublicationTimings with_overrides(const std::string& json_text) const;
  static std::vector<std::string> field_names();
};

}  // namespace korv::publication
