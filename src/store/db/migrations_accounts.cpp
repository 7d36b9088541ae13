// Set-up steps of the publish-account mappings: the rebuild that allowed several accounts per
// shop and country, the disable columns, the duplicate merge and the identity indexes.
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/db/database.h"
#include "store/db/migrations.h"
#include "store/db/schema.h"
#include "store/base/text.h"

namespace korv {

namespace {

struct AccountRow {
  std::string id;
  std::string created_at;
  std::string updated_at;
  std::string status;
  std::string disabled_reason;
  std::optional<std::string> disabled_at;
};

// Greatest (first, second) pair wins; of equal pairs the row read first.
template <class Key>
const AccountRow* pick_latest(const std::vector<const AccountRow*>& rows, Key key) {
  const AccountRow* best = nullptr;
  for (const AccountRow* row : rows)
    if (best == nullptr || key(*row) > key(*best)) best = row;
  return best;
}

}  // namespace

std::int64_t merge_duplicate_tiktok_publish_account_mappings(RetryingConnection& conn) {
  std::vector<AccountRow> rows;
  // Groups in the order their first row was read; the identity is the trimmed key, else the name,
  // so a keyed row and an unkeyed row whose name equals that key are the same account.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::size_t>> groups;
  std::vector<std::tuple<std::string, std::string, std::string>> group_order;
  for (const Row& row : conn.execute(
           "SELECT id, shop_id, country_code, account_key, account_name, status, disabled_reason, disabled_at, "
           " source, last_verified_at, created_at, updated_at FROM tiktok_publish_account_mappings ORDER BY rowid")) {
    const std::string key = text::trim(row.text("account_key"));
    auto group = std::make_tuple(row.text("shop_id"), row.text("country_code"),
                                 key.empty() ? text::trim(row.text("account_name")) : key);
    auto [it, inserted] = groups.try_emplace(group);
    if (inserted) group_order.push_back(group);
    it->second.push_back(rows.size());
    rows.push_back({row.text("id"), row.text("created_at"), row.text("updated_at"), row.text("status"),
                    row.text("disabled_reason"), row.optional_text("disabled_at")});
  }

  std::int64_t deleted = 0;
  for (const auto& group : group_order) {
    const auto& members = groups.at(group);
    if (members.size() < 2) continue;
    std::vector<const AccountRow*> group_rows;
    for (std::size_t index : members) group_rows.push_back(&rows[index]);

    const AccountRow* kept =
        pick_latest(group_rows, [](const AccountRow& r) { return std::tie(r.updated_at, r.created_at); });
    AccountRow merged = *kept;
    for (const AccountRow* row : group_rows) merged.created_at = std::min(merged.created_at, row->created_at);

    std::vector<const AccountRow*> disabled;
    for (const AccountRow* row : group_rows)
      if (row->status == "disabled") disabled.push_back(row);
    if (!disabled.empty()) {
      const AccountRow* source = pick_latest(disabled, [](const AccountRow& r) {
        return std::make_tuple(r.disabled_at.value_or(""), r.updated_at);
      });
      merged.status = "disabled";
      merged.disabled_reason = source->disabled_reason;
      merged.disabled_at = source->disabled_at;
    }

    conn.execute(
        "UPDATE tiktok_publish_account_mappings SET created_at = ?, status = ?, disabled_reason = ?, disabled_at = ? "
        "WHERE id = ?",
        {merged.created_at, merged.status, merged.disabled_reason, merged.disabled_at, kept->id});
    for (const AccountRow* row : group_rows) {
      if (row == kept) continue;
      deleted += conn.execute("DELETE FROM tiktok_publish_account_mappings WHERE id = ?", {row->id}).rowcount();
    }
  }
  return deleted;
}

namespace migrations {

namespace {

// Files that allowed one account per shop and country get the table that tells accounts apart.
void rebuild_publish_account_mappings(RetryingConnection& conn) {
  rebuild_table(conn, "tiktok_publish_account_mappings",
                "id, shop_id, country_code, account_key, account_name, status, disabled_reason, disabled_at, source, "
                "last_verified_at, created_at, updated_at",
                "SELECT id, shop_id, country_code, account_key, account_name, 'enabled', '', NULL, source, "
                "last_verified_at, created_at, updated_at FROM tiktok_publish_account_mappings");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_tiktok_publish_account_mappings_lookup "
      "ON tiktok_publish_account_mappings(shop_id, country_code)");
}

}  // namespace

void upgrade_publish_account_mappings(RetryingConnection& conn, RebuiltTables& rebuilt) {
  if (creation_text_contains(conn, "tiktok_publish_account_mappings", "UNIQUE(shop_id, country_code)")) {
    rebuild_publish_account_mappings(conn);
    rebuilt.insert("tiktok_publish_account_mappings");
  }

  TableColumns mappings(conn, "tiktok_publish_account_mappings");
  mappings.add_missing({
      {"status", "TEXT NOT NULL DEFAULT 'enabled'"},
      {"disabled_reason", "TEXT NOT NULL DEFAULT ''"},
      {"disabled_at", "TEXT"},
  });

  if (creation_text_contains(conn, "tiktok_publish_account_mappings", "account_key, account_name)"))
    merge_duplicate_tiktok_publish_account_mappings(conn);

  // Unique only after the merge: on a file that still held duplicates the creation would fail.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_tiktok_publish_account_mappings_lookup "
      "ON tiktok_publish_account_mappings(shop_id, country_code)");
  conn.execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_tiktok_publish_account_mappings_key "
      "ON tiktok_publish_account_mappings(shop_id, country_code, account_key) WHERE account_key <> ''");
  conn.execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_tiktok_publish_account_mappings_name "
      "ON tiktok_publish_account_mappings(shop_id, country_code, account_name) WHERE account_key = ''");
}

}  // namespace migrations
}  // namespace korv
