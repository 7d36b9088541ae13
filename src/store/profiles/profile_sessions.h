#pragma once
// Profile-session leases: one row of `profile_session_locks` gives one flow exclusive use of one
// browser profile for a limited time, across every process that shares the store file. Every
// ownership decision is one conditional statement judged by its changed-row count.
//
// A lease has expired when datetime(expires_at) is not later than datetime(now). Expired rows are
// never removed by a timer, only by the next acquisition, claim or status read.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "store/base/clock.h"
#include "store/repository.h"

namespace korv {

class LocalDatabase;
class RetryingConnection;

namespace profile_sessions {

inline constexpr int DEFAULT_LEASE_SECONDS = 7200;
inline constexpr int MINIMUM_LEASE_SECONDS = 30;
inline constexpr int AUTOMATED_PUBLICATION_LEASE_SECONDS = 120;
inline constexpr int AUTOMATED_PUBLICATION_HEARTBEAT_SECONDS = 20;
inline constexpr int RECOVERY_DOWNLOAD_LEASE_SECONDS = 120;
inline constexpr int RECOVERY_DOWNLOAD_HEARTBEAT_SECONDS = 20;
inline constexpr std::size_t PURPOSE_MAX_CHARACTERS = 200;
// Owners of windows opened from the console begin with this.
inline constexpr std::string_view INTERACTIVE_OWNER_PREFIX = "ui:";
inline constexpr std::string_view MESSAGE_PROFILE_BUSY = "该 Profile 正在被其他浏览器流程占用";

// Local "YYYY-MM-DDTHH:MM:SS".
std::string now(const Clock& clock = *system_clock());
// The local time max(30, seconds) seconds from now, in the same form.
std::string expiry(int seconds, const Clock& clock = *system_clock());

// Takes or renews the lease. When another owner holds an unexpired lease: the purge of expired
// rows is committed, then ValidationError "该 Profile 正在被其他浏览器流程占用（<purpose>，至 <expires_at>）".
void acquire(const LocalDatabase& database, std::string_view resource_kind, std::string_view resource_id,
             std::string_view owner_id, std::string_view purpose, int lease_seconds = DEFAULT_LEASE_SECONDS,
             const Clock& clock = *system_clock());
// Renews the caller's own lease (expired but not yet purged included); false when it is gone.
bool heartbeat(const LocalDatabase& database, std::string_view resource_kind, std::string_view resource_id,
               std::string_view owner_id, int lease_seconds = DEFAULT_LEASE_SECONDS,
               const Clock& clock = *system_clock());
// Gives the caller's own lease back; another owner's lease is left alone.
void release(const LocalDatabase& database, std::string_view resource_kind, std::string_view resource_id,
             std::string_view owner_id);

// Inside the caller's unit of work: deletes every expired lease of both kinds. For the claims that
// take their lease in the same transaction.
void purge_expired(RetryingConnection& conn, const std::string& now_iso);
// Inside the caller's unit of work: purges the expired leases, then answers the purpose of the
// remaining lease acquired earliest (nullopt when none remains). The guards of the restore, the
// data-location move and the update install refuse while it answers one.
std::optional<std::string> earliest_remaining_purpose(RetryingConnection& conn, const std::string& now_iso);

}  // namespace profile_sessions

// The store's facade over the leases (repo.profile_sessions()), on the store's clock.
class ProfileSessionFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  void acquire_profile_session(std::string_view resource_kind, std::string_view profile_id,
                               std::string_view owner_id, std::string_view purpose,
                               int lease_seconds = profile_sessions::DEFAULT_LEASE_SECONDS) const;
  bool heartbeat_profile_session(std::string_view resource_kind, std::string_view profile_id,
                                 std::string_view owner_id,
                                 int lease_seconds = profile_sessions::DEFAULT_LEASE_SECONDS) const;
  void release_profile_session(std::string_view resource_kind, std::string_view profile_id,
                               std::string_view owner_id) const;
  // Removes the profile's lease only when its owner begins with "ui:"; worker, download and
  // publication leases are never touched.
  void release_interactive_profile_sessions(std::string_view resource_kind, std::string_view profile_id) const;
  // Purges every expired lease, then the profile's lease view: purpose, acquired_at,
  // heartbeat_at, expires_at and can_release_interactive (bool); never the owner id.
  std::optional<nlohmann::ordered_json> get_profile_session(std::string_view resource_kind,
                                                            std::string_view profile_id) const;
};

}  // namespace korv
