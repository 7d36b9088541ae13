#include "console/worker_supervision.h"

#include <charconv>
#include <string_view>

#include "console/context.h"
#include "generation/store/repository_queue_upkeep.h"
#include "generation/worker_manager.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"

namespace korv::console {

namespace {

constexpr const char* DEFAULT_AUTO_QUEUE_TIME = "02:00";

bool flag(const nlohmann::ordered_json& settings, const char* key, bool fallback) {
  const auto found = settings.find(key);
  if (found == settings.end() || found->is_null()) return fallback;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0;
  return fallback;
}

std::optional<int> whole_number(std::string_view text) {
  // Surrounding blanks are allowed, as an integer conversion would allow them.
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool scheduled_daily_queue_is_due(const nlohmann::ordered_json& settings, TimePoint now) {
  if (!flag(settings, "auto_queue_daily_enabled", false)) return false;
  std::string wanted = DEFAULT_AUTO_QUEUE_TIME;
  const auto found = settings.find("auto_queue_daily_time");
  if (found != settings.end() && found->is_string()) wanted = found->get<std::string>();
  const std::size_t colon = wanted.find(':');
  if (colon == std::string::npos) return false;
  const auto hour = whole_number(std::string_view(wanted).substr(0, colon));
  const auto minute = whole_number(std::string_view(wanted).substr(colon + 1));
  if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return false;
  const std::string local = format_local_iso(now);  // YYYY-MM-DDTHH:MM:SS
  const int now_hour = std::stoi(local.substr(11, 2));
  const int now_minute = std::stoi(local.substr(14, 2));
  if (flag(settings, "auto_queue_daily_at_time_only", true)) return now_hour == *hour && now_minute == *minute;
  return now_hour * 60 + now_minute >= *hour * 60 + *minute;
}

void WorkerSupervision::cycle(ConsoleContext& context) { cycle(context.repo(), context.worker_controller()); }

void WorkerSupervision::cycle(const SchedulerRepository& repo, generation::LocalWorkerController& controller) {
  std::lock_guard lock(mutex_);
  const TimePoint now = repo.context().now();
  const std::string today = format_local_date(now);
  const QueueUpkeepFamily upkeep(repo.shared_context());
  if (auto_queued_date_ != today && scheduled_daily_queue_is_due(repo.settings().get_settings(), now)) {
    upkeep.auto_queue_daily_drafts(today);
    controller.resume(false, true, false);
    controller.ensure_running();
    auto_queued_date_ = today;
  }
  if (upkeep.recover_daily_queue_state(today).queue_resumed) controller.resume(true, false, true);
  controller.ensure_running();
}

}  // namespace korv::console
