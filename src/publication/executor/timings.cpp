/*
 * Maps the names of timing settings to the members of PublicationTimings, so that a JSON object
 * can replace single values. The environment variable's text goes through with_overrides, which
 * checks each name and value against one table and works on a copy. Names that are not mentioned
 * keep the value they had.
 */
#include "publication/executor/timings.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace korv::publication {

namespace {

using Field = milliseconds PublicationTimings::*;

// The one list behind both field_names and with_overrides: a timing missing here can neither be
// listed nor overridden, so a new member needs its row. Each row pairs the external name with a
// pointer to member, which lets one assignment serve all fields. The table is built on first use,
// and the language makes that initialisation thread-safe.
const std::vector<std::pair<std::string, Field>>& fields() {
  static const std::vector<std::pair<std::string, Field>> table = {
      {"manual_handoff", &PublicationTimings::manual_handoff},
      {"publish_confirmation", &PublicationTimings::publish_confirmation},
      {"quality_poll_limit", &PublicationTimings::quality_poll_limit},
      {"lease_heartbeat", &PublicationTimings::lease_heartbeat},
      {"lease_length", &PublicationTimings::lease_length},
      {"navigation", &PublicationTimings::navigation},
      {"find_pass_pause", &PublicationTimings::find_pass_pause},
      {"enabled_poll", &PublicationTimings::enabled_poll},
      {"enabled_minimum", &PublicationTimings::enabled_minimum},
      {"enabled_progress_every", &PublicationTimings::enabled_progress_every},
      {"dom_sampler_interval", &PublicationTimings::dom_sampler_interval},
      {"selection_poller_interval", &PublicationTimings::selection_poller_interval},
      {"click_timeout", &PublicationTimings::click_timeout},
      {"shop_nav_first_wait", &PublicationTimings::shop_nav_first_wait},
      {"shop_nav_retry_wait", &PublicationTimings::shop_nav_retry_wait},
      {"shop_settle_wait", &PublicationTimings::shop_settle_wait},
      {"shop_settle_poll", &PublicationTimings::shop_settle_poll},
      {"shop_text_stable", &PublicationTimings::shop_text_stable},
      {"shop_menu_wait", &PublicationTimings::shop_menu_wait},
      {"shop_menu_poll", &PublicationTimings::shop_menu_poll},
      {"shop_confirm_wait", &PublicationTimings::shop_confirm_wait},
      {"shop_confirm_recheck", &PublicationTimings::shop_confirm_recheck},
      {"account_trigger_wait", &PublicationTimings::account_trigger_wait},
      {"account_poll", &PublicationTimings::account_poll},
      {"asia_popup_poll", &PublicationTimings::asia_popup_poll},
      {"asia_popup_click_every", &PublicationTimings::asia_popup_click_every},
      {"asia_confirm_wait", &PublicationTimings::asia_confirm_wait},
      {"asia_confirm_poll", &PublicationTimings::asia_confirm_poll},
      {"product_watch_poll", &PublicationTimings::product_watch_poll},
      {"product_trigger_poll", &PublicationTimings::product_trigger_poll},
      {"product_trigger_trace_every", &PublicationTimings::product_trigger_trace_every},
      {"search_mode_wait", &PublicationTimings::search_mode_wait},
      {"search_mode_pause", &PublicationTimings::search_mode_pause},
      {"search_input_poll", &PublicationTimings::search_input_poll},
      {"exact_row_poll", &PublicationTimings::exact_row_poll},
      {"picker_close_poll", &PublicationTimings::picker_close_poll},
      {"product_name_boundary_wait", &PublicationTimings::product_name_boundary_wait},
      {"quality_quota_wait", &PublicationTimings::quality_quota_wait},
      {"quality_quota_poll", &PublicationTimings::quality_quota_poll},
      {"quality_receipt_poll", &PublicationTimings::quality_receipt_poll},
      {"watch_tick", &PublicationTimings::watch_tick},
      {"handoff_capture_interval", &PublicationTimings::handoff_capture_interval},
      {"overlay_click_min_budget", &PublicationTimings::overlay_click_min_budget},
      {"overlay_click_attempt", &PublicationTimings::overlay_click_attempt},
      {"overlay_retry_pause", &PublicationTimings::overlay_retry_pause},
      {"quality_list_ready_wait", &PublicationTimings::quality_list_ready_wait},
      {"quality_rows_probe", &PublicationTimings::quality_rows_probe},
      {"stage_two_detail_settle", &PublicationTimings::stage_two_detail_settle},
      {"stage_two_detail_wait", &PublicationTimings::stage_two_detail_wait},
      {"quality_publish_signal_wait", &PublicationTimings::quality_publish_signal_wait},
      {"quality_publish_signal_tick", &PublicationTimings::quality_publish_signal_tick},
  };
  return table;
}

}  // namespace

// Gives the names in table order, which makes them exactly the keys that with_overrides accepts.
std::vector<std::string> PublicationTimings::field_names() {
  std::vector<std::string> names;
  for (const auto& [name, field] : fields()) names.push_back(name);
  return names;
}

// Changes a copy, so a throw halfway through leaves the object it was called on as it was, and no
// half-applied set gets out. For example, {"click_timeout": 250} returns the same timings with
// click_timeout alone set to 250 ms; {} returns a plain copy.
PublicationTimings PublicationTimings::with_overrides(const std::string& json_text) const {
  PublicationTimings out = *this;
  // With exceptions turned off, malformed text gives a discarded value. That is not an object
  // either, so bad syntax and a wrong top-level type, such as [1], end in the same
  // invalid_argument.
  nlohmann::json overrides = nlohmann::json::parse(json_text, nullptr, false);
  if (!overrides.is_object()) {
    throw std::invalid_argument(std::string(TEST_PUBLICATION_TIMINGS_VARIABLE) + " is not a JSON object");
  }
  for (const auto& [name, value] : overrides.items()) {
    // A null member pointer stands for "name not found". The comparison is exact, so a misspelt or
    // differently cased name stops the run of overrides instead of being ignored.
    Field field = nullptr;
    for (const auto& [known, member] : fields()) {
      if (known == name) field = member;
    }
    if (!field) throw std::invalid_argument("unknown publication timing: " + name);
    // Takes 0 and positive integers. It refuses -1, 1.5, 1000.0 (stored as a floating-point
    // number) and "200" (a string). The type test must come first, because reading a string as a
    // number would throw a JSON exception instead of the message below. An integer above the range
    // of long long turns negative in the conversion and is refused too.
    if (!value.is_number_integer() || value.get<long long>() < 0) {
      throw std::invalid_argument("publication timing " + name + " must be whole milliseconds");
    }
    out.*field = milliseconds(value.get<long long>());
  }
  return out;
}

// An unset and an empty variable both mean the built-in defaults. Any other text must be a valid
// override object: its errors reach the caller as invalid_argument, rather than falling back to
// the defaults unnoticed.
PublicationTimings PublicationTimings::from_environment() {
  const char* value = std::getenv(TEST_PUBLICATION_TIMINGS_VARIABLE);
  if (!value || !*value) return PublicationTimings{};
  return PublicationTimings{}.with_overrides(value);
}

}  // namespace korv::publication
