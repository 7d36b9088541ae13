#pragma once
// Daily queue upkeep and rests (`QueueUpkeepFamily(repo.shared_context())`): the daily auto-queue
// of a date's drafts, the one-time captcha-rest default upgrade, the new-day recovery (yesterday's
// verification waits, captcha rests, pauses and blocks lifted) with its event retention, the
// queue rest after a number of finished jobs or a captcha, and the per-profile captcha rest.
//
// Once-a-day and one-time steps keep a marker row in `settings`, read and written in the unit of
// work of their changes, so whichever process comes first does the work and the others skip it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/repository.h"

namespace korv {

inline constexpr std::string_view SETTING_DAILY_QUEUE_RECOVERY_DATE = "daily_queue_recovery_date";
inline constexpr std::string_view SETTING_DAILY_EVENT_CLEANUP_DATE = "daily_terminal_event_cleanup_date";
inline constexpr std::string_view SETTING_CAPTCHA_REST_DEFAULT_REVISION = "captcha_rest_default_revision";
inline constexpr std::string_view CAPTCHA_REST_DEFAULT_REVISION = "2";
inline constexpr int EVENT_RETENTION_DAYS = 3;
inline constexpr int EVENT_RETENTION_BATCH = 500;

inline constexpr std::string_view MESSAGE_EVENT_RETENTION_INVALID = "事件留存参数无效";
inline constexpr std::string_view MESSAGE_NEW_DAY_RESUMED = "新的一天：已自动解除队列暂停，等待队列任务";
inline constexpr std::string_view CAPTCHA_REST_NOTICE_PREFIX = "验证码休息中";

struct DailyQueueRecovery {
  bool executed = false;
  int released_profiles = 0;
  bool queue_resumed = false;
  // `cleanup_terminal_events_for_day`'s record.
  nlohmann::ordered_json event_cleanup = nlohmann::ordered_json::object();
};

struct ScheduleResume {
  std::optional<std::string> rest_until;
  int cleared_profiles = 0;
};

class QueueUpkeepFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // The date's drafts become "queued" with priority 100; answers how many.
  int auto_queue_daily_drafts(std::string_view scheduled_date) const;
  // A stored captcha rest of exactly "30" minutes becomes "60", once; true when it changed.
  bool upgrade_captcha_rest_default() const;
  // At most once per date; the event retention runs in every call, under its own marker.
  DailyQueueRecovery recover_daily_queue_state(std::string_view scheduled_date) const;
  // {executed, execution_events, publication_task_events}; a SQLite operational error (a locked
  // store) answers executed false with skipped "locked" and the error as detail, and leaves the
  // marker unwritten so a later call tries again.
  nlohmann::ordered_json cleanup_terminal_events_for_day(std::string_view today) const;
  // One pass: at most `batch_size` of each kind of events older than the retention whose job or
  // task is finished, oldest first. ValidationError "事件留存参数无效".
  nlohmann::ordered_json cleanup_terminal_events(int retention_days = EVENT_RETENTION_DAYS,
                                                 int batch_size = EVENT_RETENTION_BATCH) const;

  // After a finished job: the seconds of a queue rest that starts now, 0 for none.
  std::int64_t register_worker_task_completion(int every_tasks, int rest_minutes) const;
  std::int64_t worker_rest_remaining_seconds() const;
  // Replaces any running queue rest; answers its end.
  std::string rest_worker_for_minutes(int minutes) const;
  std::string mark_profile_captcha_rest(std::string_view profile_id, std::string_view message, int minutes) const;
  void reset_profile_captcha_rest(std::string_view profile_id) const;
  // Ends the queue rest and every profile's captcha rest.
  ScheduleResume resume_schedule_now() const;
};

}  // namespace korv
