/*
 * Maintains the TikTok publishing accounts mapped to a shop and country: it lists and resolves
 * them, saves and deletes them, and switches one off when a publishing task reports an account
 * fault. The calls that take a profile id accept only a parentless store of that profile, while
 * the task-driven disable reads shop and country from the task row. Saving and disabling find
 * their row through the same identity condition on trimmed key and name, so both address a mapping
 * alike.
 */
#include "publication/store/repository_publish_accounts.h"

#include <string>

#include "publication/store/account_identity.h"
#include "publication/store/task_events.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/db/row_json.h"
#include "store/reference/markets.h"
#include "store/requests/publication_requests.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t DISABLED_REASON_MAX_CHARACTERS = 1000;
// Limits the reason alone; the stage and fixed wording are put in front after the cut, so the
// event text can be longer than this.
constexpr std::size_t DISABLED_EVENT_REASON_MAX_CHARACTERS = 800;

// A country code without a known market still yields a row, with an empty country name.
ordered_json mapping_with_country(const Row& row) {
  ordered_json answer = row_to_json(row);
  const markets::Market* market = markets::find_market(row.text("country_code"));
  answer["country"] = market ? market->country_name : std::string();
  return answer;
}

// A missing shop, another profile's shop and a sub-store all end in the same not-found error. It
// runs on the caller's connection, ahead of the caller's own statements.
void require_top_level_shop(RetryingConnection& conn, std::string_view profile_id, std::string_view shop_id,
                            bool enabled_only) {
  std::string sql = "SELECT 1 FROM stores WHERE id = ? AND enterprise_profile_id = ? AND parent_store_id IS NULL";
  if (enabled_only) sql += " AND enabled = 1";
  if (conn.execute(sql, {shop_id, profile_id}).empty()) throw NotFoundError("企业店铺不存在");
}

// Appends the identity values last because the identity condition holds the final placeholders in
// the SQL; the order here must follow the order there.
SqlParams joined(SqlParams head, const SqlParams& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

// Includes disabled mappings, and a disabled shop can still be listed.
ordered_json PublishAccountMappingFamily::list_tiktok_publish_account_mappings(std::string_view profile_id,
                                                                               std::string_view shop_id) const {
  const auto rows = db().connect([&](RetryingConnection& conn) {
    require_top_level_shop(conn, profile_id, shop_id, false);
    // datetime() compares at whole seconds, so the raw text breaks ties: 10:00:00.2 and 10:00:00.9
    // both become 10:00:00, and the second column then puts .9 first.
    return conn
        .execute("SELECT * FROM tiktok_publish_account_mappings WHERE shop_id = ? "
                 "ORDER BY country_code, datetime(updated_at) DESC, updated_at DESC",
                 {shop_id})
        .fetchall();
  });
  ordered_json answer = ordered_json::array();
  for (const Row& row : rows) answer.push_back(mapping_with_country(row));
  return answer;
}

// Answers the most recently updated enabled mapping, or nullopt when the country has none; the id
// settles equal timestamps so that the choice is repeatable.
std::optional<ordered_json> PublishAccountMappingFamily::resolve_tiktok_publish_account_mapping(
    std::string_view profile_id, std::string_view shop_id, std::string_view country_code) const {
  const std::string code = markets::get_market(country_code).code;
  const auto row = db().connect([&](RetryingConnection& conn) {
    require_top_level_shop(conn, profile_id, shop_id, false);
    return conn
        .execute("SELECT * FROM tiktok_publish_account_mappings WHERE shop_id = ? AND country_code = ? "
                 "AND status = 'enabled' ORDER BY datetime(updated_at) DESC, updated_at DESC, id LIMIT 1",
                 {shop_id, code})
        .fetchone();
  });
  if (!row) return std::nullopt;
  return mapping_with_country(*row);
}

// The shared step stores the account, then a second statement sets its status, and the row is read
// back for the answer. Unlike reading, saving needs an enabled shop.
ordered_json PublishAccountMappingFamily::upsert_tiktok_publish_account_mapping(
    std::string_view profile_id, std::string_view shop_id,
    const schemas::TikTokPublishAccountMappingUpsert& request) const {
  const std::string key = text::trim(request.account_key);
  const std::string name = text::trim(request.account_name);
  return db().connect_immediate([&](RetryingConnection& conn) {
    require_top_level_shop(conn, profile_id, shop_id, true);
    const std::string code = markets::get_market(request.country_code).code;
    // The korv:: qualifier is required: inside this class the bare name finds the member function
    // and hides the free one.
    korv::upsert_tiktok_publish_account_mapping(conn, ctx(), shop_id, code, key, name, MAPPING_SOURCE_MANUAL);
    // Every status other than "disabled" enables the mapping.
    const bool disabling = request.status == "disabled";
    const std::string now = ctx().now_iso();
    const std::string identity(publish_identity::MAPPING_IDENTITY_SQL);
    // The shared step is given no status, so it is written here. Enabling also clears the earlier
    // reason and sets disabled_at to NULL, leaving no trace of a former disabling on the row.
    conn.execute("UPDATE tiktok_publish_account_mappings SET status = ?, disabled_reason = ?, disabled_at = ?, "
                 "updated_at = ? WHERE shop_id = ? AND country_code = ? AND " + identity,
                 joined({disabling ? "disabled" : "enabled",
                         disabling ? std::string(MESSAGE_OPERATOR_DISABLED_ACCOUNT) : std::string(),
                         disabling ? SqlValue(now) : SqlValue(nullptr), now, shop_id, code},
                        publish_identity::identity_params(key, name)));
    const auto row = conn.execute("SELECT * FROM tiktok_publish_account_mappings WHERE shop_id = ? "
                                  "AND country_code = ? AND " + identity + " ORDER BY updated_at DESC LIMIT 1",
                                  joined({shop_id, code}, publish_identity::identity_params(key, name)))
                         .fetchone();
    // Key and name both blank: the request model lets a blank name through, the step writes nothing.
    if (!row) throw ValidationError("发布账号名称不能为空");
    return mapping_with_country(*row);
  });
}

// Ownership is tested within the DELETE itself, so a mapping of another shop or profile stays
// untouched and is reported as not found, like an unknown id.
void PublishAccountMappingFamily::delete_tiktok_publish_account_mapping(std::string_view profile_id,
                                                                        std::string_view shop_id,
                                                                        std::string_view mapping_id) const {
  db().connect([&](RetryingConnection& conn) {
    const auto deleted = conn.execute(
        "DELETE FROM tiktok_publish_account_mappings WHERE id = ? AND shop_id = ? AND EXISTS (SELECT 1 FROM stores "
        "WHERE id = ? AND enterprise_profile_id = ? AND parent_store_id IS NULL)",
        {mapping_id, shop_id, shop_id, profile_id});
    if (deleted.rowcount() == 0) throw NotFoundError("发布账号映射不存在");
  });
}

// Disables the account a task ran into and records an event on that task. An account without a
// mapping changes nothing and answers false, whereas an unknown task throws.
bool PublishAccountMappingFamily::disable_tiktok_publish_account_for_task(std::string_view task_id,
                                                                          std::string_view reason,
                                                                          std::string_view account_key,
                                                                          std::string_view account_name,
                                                                          std::string_view stage) const {
  const std::string key = text::trim(account_key);
  const std::string name = text::trim(account_name);
  // Without key and name there is nothing to match; this returns before the task is looked up, so
  // even an unknown task id gives false here.
  if (key.empty() && name.empty()) return false;
  return db().connect([&](RetryingConnection& conn) {
    // A task without its own shop_id falls back to country_store_id.
    const auto task = conn.execute(
                              "SELECT COALESCE(shop_id, country_store_id) AS shop_id, country_code "
                              "FROM publication_tasks WHERE id = ?",
                              {task_id})
                          .fetchone();
    if (!task) throw NotFoundError("发布任务不存在");
    const std::string now = ctx().now_iso();
    // There is no condition on the current status, so a repeated report replaces the reason and
    // time of an already disabled mapping and counts as a change again.
    const auto changed = conn.execute(
        "UPDATE tiktok_publish_account_mappings SET status = 'disabled', disabled_reason = ?, disabled_at = ?, "
        "updated_at = ? WHERE shop_id = ? AND country_code = ? AND " + std::string(publish_identity::MAPPING_IDENTITY_SQL),
        joined({text::cut(reason, DISABLED_REASON_MAX_CHARACTERS), now, now, task->text("shop_id"),
                task->text("country_code")},
               publish_identity::identity_params(key, name)));
    if (changed.rowcount() > 0) {
      const std::string trimmed_stage = text::trim(stage);
      record_publication_event(conn, ctx(), task_id, "publish_account_disabled",
                               trimmed_stage + "检测到账号权限异常，已禁用：" +
                                   text::cut(reason, DISABLED_EVENT_REASON_MAX_CHARACTERS));
    }
    return changed.rowcount() == 1;
  });
}

}  // namespace korv
