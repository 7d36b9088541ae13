#include "publication/executor/timings.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace korv::publication {

namespace {

using Field = milliseconds PublicationTimings::*;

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
      {"watch_tick", &PublicationTimings::watch_tick},
      {"handoff_capture_interval", &PublicationTimings::handoff_capture_interval},
  };
  return table;
}

}  // namespace

std::vector<std::string> PublicationTimings::field_names() {
  std::vector<std::string> names;
  for (const auto& [name, field] : fields()) names.push_back(name);
  return names;
}

PublicationTimings PublicationTimings::with_overrides(const std::string& json_text) const {
  PublicationTimings out = *this;
  nlohmann::json overrides = nlohmann::json::parse(json_text, nullptr, false);
  if (!overrides.is_object()) {
    throw std::invalid_argument(std::string(TEST_PUBLICATION_TIMINGS_VARIABLE) + " is not a JSON object");
  }
  for (const auto& [name, value] : overrides.items()) {
    Field field = nullptr;
    for (const auto& [known, member] : fields()) {
      if (known == name) field = member;
    }
    if (!field) throw std::invalid_argument("unknown publication timing: " + name);
    if (!value.is_number_integer() || value.get<long long>() < 0) {
      throw std::invalid_argument("publication timing " + name + " must be whole milliseconds");
    }
    out.*field = milliseconds(value.get<long long>());
  }
  return out;
}

PublicationTimings PublicationTimings::from_environment() {
  const char* value = std::getenv(TEST_PUBLICATION_TIMINGS_VARIABLE);
  if (!value || !*value) return PublicationTimings{};
  return PublicationTimings{}.with_overrides(value);
}

}  // namespace korv::publication
