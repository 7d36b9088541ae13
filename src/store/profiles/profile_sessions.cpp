/*
 * Keeps profile leases in one database table, where the pair of resource kind and id is the
 * conflict key, so a profile has one holder at a time. The free functions do the work on a given
 * database and clock; the ProfileSessionFamily methods pass them the store's own, and add the
 * interactive release and the status view. A holder acquires, renews by heartbeat before the
 * expiry, then releases, with the same owner id throughout. Acquiring and reading a status purge
 * expired rows first, so a lapsed lease neither blocks nor shows.
 */
#include "store/profiles/profile_sessions.h"

#include <algorithm>
#include <chrono>

#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/base/text.h"

namespace korv {

namespace profile_sessions {

std::string now(const Clock& clock) { return format_local_iso(clock.now()); }

// Short requests are raised to the minimum: 10 seconds gives a lease of 30, while 120 stays 120.
std::string expiry(int seconds, const Clock& clock) {
  return format_local_iso(clock.now() + std::chrono::seconds(std::max(MINIMUM_LEASE_SECONDS, seconds)));
}

void purge_expired(RetryingConnection& conn, const std::string& now_iso) {
  // A lease whose expiry equals the current second already counts as expired. Both sides pass
  // through datetime(), so they are compared in one normal form and not as raw text.
  conn.execute("DELETE FROM profile_session_locks WHERE datetime(expires_at) <= datetime(?)", {now_iso});
}

std::optional<std::string> earliest_remaining_purpose(RetryingConnection& conn, const std::string& now_iso) {
  purge_expired(conn, now_iso);
  // The raw acquired_at text is the second sort key for rows whose datetime() values are equal.
  const auto row =
      conn.execute("SELECT purpose FROM profile_session_locks ORDER BY datetime(acquired_at), acquired_at LIMIT 1").fetchone();
  if (!row) return std::nullopt;
  return row->text("purpose");
}

void acquire(const LocalDatabase& database, std::string_view resource_kind, std::string_view resource_id,
             std::string_view owner_id, std::string_view purpose, int lease_seconds, const Clock& clock) {
  // Both stamps are taken before the unit of work, so purge, insert and conflict test all judge by
  // the same moment.
  const std::string current = now(clock);
  const std::string expires = expiry(lease_seconds, clock);
  struct Holder {
    std::string purpose;
    std::string expires_at;
  };
  // The unit of work ends (and commits its purge) before the refusal is raised.
  const auto refusal = database.connect([&](RetryingConnection& conn) -> std::optional<std::optional<Holder>> {
    purge_expired(conn, current);
    // One statement covers three cases: a free profile is inserted, the owner's own row is
    // rewritten, and another owner's live row fails the WHERE and changes nothing. Rewriting also
    // restarts acquired_at, which a heartbeat leaves alone.
    const auto cursor = conn.execute(
        "INSERT INTO profile_session_locks "
        "(resource_kind, resource_id, owner_id, purpose, acquired_at, heartbeat_at, expires_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(resource_kind, resource_id) DO UPDATE SET "
        "owner_id = excluded.owner_id, purpose = excluded.purpose, acquired_at = excluded.acquired_at, "
        "heartbeat_at = excluded.heartbeat_at, expires_at = excluded.expires_at "
        "WHERE profile_session_locks.owner_id = excluded.owner_id "
        "OR datetime(profile_session_locks.expires_at) <= datetime(?)",
        {resource_kind, resource_id, owner_id, text::cut(purpose, PURPOSE_MAX_CHARACTERS), current, current,
         expires, current});
    // The outer optional says whether the lease was refused and the inner one whether the holder
    // could be read. Empty outside means acquired; full outside but empty inside means refused
    // with no holder row found.
    if (cursor.rowcount() == 1) return std::nullopt;
    auto row = conn.execute(
                       "SELECT purpose, expires_at FROM profile_session_locks "
                       "WHERE resource_kind = ? AND resource_id = ?",
                       {resource_kind, resource_id})
                   .fetchone();
    if (!row) return std::optional<Holder>{};
    return std::optional<Holder>{Holder{row->text("purpose"), row->text("expires_at")}};
  });
  if (!refusal) return;
  std::string message(MESSAGE_PROFILE_BUSY);
  // The holder's details are appended only when they were read; otherwise the plain busy message
  // is thrown.
  if (*refusal) message += "（" + (*refusal)->purpose + "，至 " + (*refusal)->expires_at + "）";
  throw ValidationError(message);
}

bool heartbeat(const LocalDatabase& database, std::string_view resource_kind, std::string_view resource_id,
               std::string_view owner_id, int lease_seconds, const Clock& clock) {
  const std::string current = now(clock);
  const std::string expires = expiry(lease_seconds, clock);
  return database.connect([&](RetryingConnection& conn) {
    // A changed-row count of 0 means no row matches this owner, so the lease was purged, released
    // or taken over. Nothing is inserted, so a lost lease has to be acquired again.
    return conn
               .execute(
                   "UPDATE profile_session_locks SET heartbeat_at = ?, expires_at = ? "
                   "WHERE resource_kind = ? AND resource_id = ? AND owner_id = ?",
                   {current, expires, resource_kind, resource_id, owner_id})
               .rowcount() == 1;
  });
}

void release(const LocalDatabase& database, std::string_view resource_kind, std::string_view resource_id,
             std::string_view owner_id) {
  database.connect([&](RetryingConnection& conn) {
    // The owner test keeps a late release from dropping a successor's lease. Matching no row is no
    // error, so releasing twice does no harm.
    conn.execute("DELETE FROM profile_session_locks WHERE resource_kind = ? AND resource_id = ? AND owner_id = ?",
                 {resource_kind, resource_id, owner_id});
  });
}

}  // namespace profile_sessions

ProfileSessionFamily SchedulerRepository::profile_sessions() const { return ProfileSessionFamily(context_); }

void ProfileSessionFamily::acquire_profile_session(std::string_view resource_kind, std::string_view profile_id,
                                                   std::string_view owner_id, std::string_view purpose,
                                                   int lease_seconds) const {
  profile_sessions::acquire(db(), resource_kind, profile_id, owner_id, purpose, lease_seconds, ctx().clock());
}

bool ProfileSessionFamily::heartbeat_profile_session(std::string_view resource_kind, std::string_view profile_id,
                                                     std::string_view owner_id, int lease_seconds) const {
  return profile_sessions::heartbeat(db(), resource_kind, profile_id, owner_id, lease_seconds, ctx().clock());
}

void ProfileSessionFamily::release_profile_session(std::string_view resource_kind, std::string_view profile_id,
                                                   std::string_view owner_id) const {
  profile_sessions::release(db(), resource_kind, profile_id, owner_id);
}

void ProfileSessionFamily::release_interactive_profile_sessions(std::string_view resource_kind,
                                                                std::string_view profile_id) const {
  const std::string prefix(profile_sessions::INTERACTIVE_OWNER_PREFIX);
  db().connect([&](RetryingConnection& conn) {
    // Comparing the leading characters keeps the match exact: "ui:7" matches and "UI:7" does not,
    // whereas LIKE would by default ignore ASCII case.
    conn.execute(
        "DELETE FROM profile_session_locks WHERE resource_kind = ? AND resource_id = ? "
        "AND substr(owner_id, 1, length(?)) = ?",
        {resource_kind, profile_id, prefix, prefix});
  });
}

std::optional<nlohmann::ordered_json> ProfileSessionFamily::get_profile_session(std::string_view resource_kind,
                                                                                std::string_view profile_id) const {
  const std::string current = ctx().now_iso();
  const std::string prefix(profile_sessions::INTERACTIVE_OWNER_PREFIX);
  return db().connect([&](RetryingConnection& conn) -> std::optional<nlohmann::ordered_json> {
    profile_sessions::purge_expired(conn, current);
    // The owner id is reduced to a yes or no inside the query, so it never reaches the view built
    // below.
    auto row = conn.execute(
                       "SELECT purpose, acquired_at, heartbeat_at, expires_at, "
                       "substr(owner_id, 1, length(?)) = ? AS interactive "
                       "FROM profile_session_locks WHERE resource_kind = ? AND resource_id = ?",
                       {prefix, prefix, resource_kind, profile_id})
                   .fetchone();
    if (!row) return std::nullopt;
    nlohmann::ordered_json view;
    view["purpose"] = row->text("purpose");
    view["acquired_at"] = row->text("acquired_at");
    view["heartbeat_at"] = row->text("heartbeat_at");
    view["expires_at"] = row->text("expires_at");
    // SQLite answers a comparison as 1 or 0; this turns it into a JSON boolean.
    view["can_release_interactive"] = row->integer("interactive") == 1;
    return view;
  });
}

}  // namespace korv
