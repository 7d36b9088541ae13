/*
 * Keeps the rows of `enterprise_profiles` in step with the Chrome folders they refer to: creation
 * makes a folder under the profiles root and then its row, deletion moves the folder to the trash
 * and then clears the rows that depend on it. Create, rename and delete run their checks and
 * writes inside one `connect_immediate` unit, so no other writer can slip in between. Create,
 * rename and login confirmation answer with a fresh read through `get_enterprise_profile`, which
 * adds the runtime status after its database unit has ended. Unexpired rows in
 * `profile_session_locks` stand in the way of a deletion.
 */
#include "publication/store/repository_enterprise_profiles.h"

#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/db/row_json.h"
#include "store/profiles/profile_sessions.h"
#include "store/profiles/repository_doubao_profiles.h"
#include "store/reference/markets.h"
#include "store/runtime/profile_browser.h"
#include "store/requests/publication_requests.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Shops of a profile: its top-level shops and the older country sub-shops below them.
constexpr const char* PROFILE_SHOPS_SQL =
    "SELECT id FROM stores WHERE enterprise_profile_id = ?1 "
    "OR parent_store_id IN (SELECT id FROM stores WHERE enterprise_profile_id = ?1)";

// The error code overload makes a missing or unreadable path answer false instead of throwing, so
// callers treat both as a folder that is not there.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Runs on the caller's connection, so a check made with it belongs to the same unit as the writes
// that follow. No row gives nullopt, which the callers turn into NotFoundError.
std::optional<Row> read_profile(RetryingConnection& conn, std::string_view profile_id) {
  return conn.execute("SELECT * FROM enterprise_profiles WHERE id = ?", {profile_id}).fetchone();
}

// A window or a run that still holds the profile, in the caller's unit of work.
bool holds_unexpired_lease(RetryingConnection& conn, std::string_view profile_id, const std::string& now) {
  // `datetime()` brings both sides to one format, so the comparison goes by time and not by how
  // the text is written. An `expires_at` that SQLite cannot parse becomes NULL and does not count
  // as a lease; one equal to now has expired.
  return !conn
              .execute(
                  "SELECT 1 FROM profile_session_locks WHERE resource_kind = ? AND resource_id = ? "
                  "AND datetime(expires_at) > datetime(?)",
                  {PROFILE_KIND_ENTERPRISE, profile_id, now})
              .empty();
}

}  // namespace

ordered_json EnterpriseProfileFamily::get_enterprise_profile(std::string_view profile_id) const {
  const auto row = db().connect([&](RetryingConnection& conn) { return read_profile(conn, profile_id); });
  if (!row) throw NotFoundError(std::string(MESSAGE_ENTERPRISE_PROFILE_NOT_FOUND));
  return DoubaoProfileFamily(shared_context()).with_profile_runtime_status(*row, PROFILE_KIND_ENTERPRISE);
}

ordered_json EnterpriseProfileFamily::create_enterprise_profile(const schemas::EnterpriseProfileCreate& request) const {
  // The name also becomes a folder name here, hence `validated_profile_name`, where a rename only
  // trims.
  const std::string name = validated_profile_name(request.name);
  const fs::path& root = ctx().enterprise_profiles_root();
  const fs::path folder = root / name;
  // A link of that name may lead out of the root.
  if (!path_strictly_within(root, folder)) throw ValidationError("企业 Profile 目录无效");
  const std::string reference = ctx().profile_reference_for_name(name, PROFILE_KIND_ENTERPRISE);
  const std::string id = ctx().new_id();
  // The write lock is taken before the checks, so two requests for one name cannot both pass them:
  // the second gets the lock later and then finds the first one's row.
  db().connect_immediate([&](RetryingConnection& conn) {
    if (!conn.execute("SELECT 1 FROM enterprise_profiles WHERE name = ?", {name}).empty())
      throw ValidationError("已存在同名企业 Profile");
    std::error_code ec;
    // A renamed profile keeps its first folder's reference, which may be this one even after the
    // folder itself was removed by hand.
    if (fs::exists(folder, ec) ||
        !conn.execute("SELECT 1 FROM enterprise_profiles WHERE local_path = ?", {reference}).empty())
      throw ValidationError("同名企业 Profile 目录已存在");
    // Throws on failure, which ends the unit before a row could refer to a folder that was not
    // made.
    fs::create_directories(folder);
    const std::string now = ctx().now_iso();
    conn.execute(
        "INSERT INTO enterprise_profiles (id, name, local_path, status, created_at, updated_at) "
        "VALUES (?, ?, ?, 'login_pending', ?, ?)",
        {id, name, reference, now, now});
  });
  return get_enterprise_profile(id);
}

std::string EnterpriseProfileFamily::get_enterprise_profile_automation_key(std::string_view profile_id) const {
  const auto row = db().connect([&](RetryingConnection& conn) {
    // `id` breaks the tie between shops created at the same moment, so repeated calls pick the
    // same one.
    return conn
        .execute(
            "SELECT automation_key FROM stores WHERE enterprise_profile_id = ? AND parent_store_id IS NULL "
            "AND enabled = 1 ORDER BY created_at, id LIMIT 1",
            {profile_id})
        .fetchone();
  });
  // No matching shop and a shop with a blank key end alike: the empty string leads to the default
  // key.
  const std::string key = row ? text::trim(row->text("automation_key")) : std::string();
  return key.empty() ? std::string(markets::AUTOMATION_KEY_DEFAULT) : key;
}

ordered_json EnterpriseProfileFamily::update_enterprise_profile(std::string_view profile_id,
                                                                const schemas::EnterpriseProfileUpdate& request) const {
  const std::string name = text::trim(request.name);
  if (name.empty()) throw ValidationError("企业 Profile 名称不能为空");
  db().connect_immediate([&](RetryingConnection& conn) {
    if (!read_profile(conn, profile_id)) throw NotFoundError(std::string(MESSAGE_ENTERPRISE_PROFILE_NOT_FOUND));
    // `id <> ?` leaves the profile itself out, so saving it under its present name is accepted and
    // just renews `updated_at`.
    if (!conn.execute("SELECT 1 FROM enterprise_profiles WHERE name = ? AND id <> ?", {name, profile_id}).empty())
      throw ValidationError("已存在同名企业 Profile");
    conn.execute("UPDATE enterprise_profiles SET name = ?, updated_at = ? WHERE id = ?",
                 {name, ctx().now_iso(), profile_id});
  });
  return get_enterprise_profile(profile_id);
}

ordered_json EnterpriseProfileFamily::confirm_enterprise_profile_login(std::string_view profile_id) const {
  // The login window is closed by now: its lease goes whatever the confirmation finds.
  ProfileSessionFamily(shared_context()).release_interactive_profile_sessions(PROFILE_KIND_ENTERPRISE, profile_id);
  db().connect([&](RetryingConnection& conn) {
    const auto row = read_profile(conn, profile_id);
    if (!row) throw NotFoundError(std::string(MESSAGE_ENTERPRISE_PROFILE_NOT_FOUND));
    // The login is judged by its traces: the stored reference must resolve, the folder must exist
    // and Chrome must have left its local state there. If one of these is missing, the throw comes
    // before the update, so status and last error stay as they were.
    const auto folder = ctx().resolve_profile_path(row->text("local_path"), PROFILE_KIND_ENTERPRISE);
    if (!folder || !is_folder(*folder) || !profile_browser::has_chrome_local_state(*folder))
      throw ValidationError("请先在打开的 Chrome 中完成企业后台登录并关闭浏览器窗口");
    const std::string now = ctx().now_iso();
    conn.execute(
        "UPDATE enterprise_profiles SET status = 'available', last_error = '', last_verified_at = ?, updated_at = ? "
        "WHERE id = ?",
        {now, now, profile_id});
  });
  return get_enterprise_profile(profile_id);
}

ordered_json EnterpriseProfileFamily::list_enterprise_profiles() const {
  struct Rows {
    std::vector<Row> profiles;
    std::vector<Row> shops;
  };
  // Two queries serve the whole list instead of one more per profile; the shops are grouped by
  // profile id in memory afterwards. Appending them in query order keeps them sorted by name
  // within a profile.
  const Rows rows = db().connect([&](RetryingConnection& conn) {
    return Rows{conn.execute("SELECT * FROM enterprise_profiles ORDER BY name").fetchall(),
                conn.execute("SELECT * FROM stores WHERE parent_store_id IS NULL AND enabled = 1 "
                             "AND enterprise_profile_id IS NOT NULL ORDER BY name")
                    .fetchall()};
  });
  std::map<std::string, ordered_json> shops_by_profile;
  for (const Row& shop : rows.shops) {
    ordered_json answer = row_to_json(shop);
    // Filled in on the answer alone; the stored row keeps its blank address.
    if (text::trim(shop.text("publish_url")).empty()) answer["publish_url"] = std::string(markets::PUBLISH_URL_TEMPLATE);
    auto& list = shops_by_profile[shop.text("enterprise_profile_id")];
    // `operator[]` creates a null entry for the first shop of a profile; it becomes an array here.
    if (list.is_null()) list = ordered_json::array();
    list.push_back(std::move(answer));
  }
  const DoubaoProfileFamily runtime(shared_context());
  ordered_json answer = ordered_json::array();
  for (const Row& profile : rows.profiles) {
    ordered_json item = runtime.with_profile_runtime_status(profile, PROFILE_KIND_ENTERPRISE);
    auto shops = shops_by_profile.find(profile.text("id"));
    // A profile without shops gets an empty array rather than null. The found list can be moved
    // out because the map is local and not needed afterwards.
    item["shops"] = shops == shops_by_profile.end() ? ordered_json::array() : std::move(shops->second);
    answer.push_back(std::move(item));
  }
  return answer;
}

// The order is lease, open tasks, folder, rows, so a refusal comes before anything has been moved
// or deleted.
void EnterpriseProfileFamily::delete_enterprise_profile(std::string_view profile_id) const {
  const std::string held = "该企业 Profile 正在被浏览器流程占用，关闭窗口后再删除。";
  // The lease view purges expired leases in a unit of its own, before ours takes the write lock.
  if (ProfileSessionFamily(shared_context()).get_profile_session(PROFILE_KIND_ENTERPRISE, profile_id))
    throw ValidationError(held);
  const fs::path& root = ctx().enterprise_profiles_root();
  db().connect_immediate([&](RetryingConnection& conn) {
    // A window or a claim may have taken the profile since the lease view.
    if (holds_unexpired_lease(conn, profile_id, ctx().now_iso())) throw ValidationError(held);
    const auto row = read_profile(conn, profile_id);
    if (!row) throw NotFoundError(std::string(MESSAGE_ENTERPRISE_PROFILE_NOT_FOUND));
    // Tasks in states other than these three do not hold the profile; they are deleted along with
    // it.
    if (!conn.execute("SELECT 1 FROM publication_tasks WHERE enterprise_profile_id = ? "
                      "AND status IN ('preparing', 'filling', 'ready_for_manual_publish') LIMIT 1",
                      {profile_id})
             .empty())
      throw ValidationError("该企业 Profile 有正在准备或待人工发布的任务，无法删除");

    // An unresolvable reference, a path outside the root or a missing folder ends with `folder`
    // empty; the rows are then deleted without anything going to the trash.
    std::optional<fs::path> folder = ctx().resolve_profile_path(row->text("local_path"), PROFILE_KIND_ENTERPRISE);
    // A stored value that names the root itself must never take every profile to the trash.
    if (folder && (!path_strictly_within(root, *folder) || !is_folder(*folder))) folder.reset();
    std::optional<fs::path> trashed;
    // A database rollback cannot undo this move, which is why the catch block below puts the
    // folder back.
    if (folder) trashed = ctx().move_to_trash(*folder, TRASH_CATEGORY_ENTERPRISE_PROFILES);
    try {
      // `?1` appears twice in this subquery but is one parameter, so a single bound id serves both
      // places.
      const std::string shops = PROFILE_SHOPS_SQL;
      // The videos stay and just lose their link to a shop that is about to go. This and the
      // deletions by shop must run while the `stores` rows still exist, because the subquery finds
      // the shops there.
      conn.execute("UPDATE video_assets SET published_store_id = NULL WHERE published_store_id IN (" + shops + ")",
                   {profile_id});
      conn.execute("DELETE FROM publication_tasks WHERE enterprise_profile_id = ?", {profile_id});
      conn.execute("DELETE FROM publication_batches WHERE enterprise_profile_id = ?", {profile_id});
      conn.execute("DELETE FROM publication_account_runtime WHERE shop_id IN (" + shops + ")", {profile_id});
      // Sub-shops go before their parents: the subquery reaches them through the parent rows and
      // would find none once those are gone.
      conn.execute(
          "DELETE FROM stores WHERE parent_store_id IS NOT NULL AND id IN (" + shops + ")", {profile_id});
      conn.execute("DELETE FROM stores WHERE enterprise_profile_id = ?", {profile_id});
      conn.execute("DELETE FROM enterprise_profiles WHERE id = ?", {profile_id});
    } catch (...) {
      // The rows stay (the unit rolls back), and so does the folder.
      if (trashed) {
        // With an error code, a failed move back cannot throw and replace the first error, which
        // is rethrown below. If something already stands at the old path, the folder stays in the
        // trash and nothing is overwritten.
        std::error_code ec;
        if (!fs::exists(*folder, ec)) fs::rename(*trashed, *folder, ec);
      }
      throw;
    }
  });
}

}  // namespace korv
