/*
 * Keeps the operator's cards in the creative_cards table and turns the built-in variants into JSON
 * answers. Create and update write inside one connect call, then fetch the card again through
 * get_creative_card, so their answers have the same fields as a listed card. Both pass through
 * with_unique_name, which translates a name collision; the seeding looks the name up first instead
 * and leaves a settings marker that stops later runs.
 */
#include "store/catalogue/repository_cards.h"

#include <sqlite3.h>

#include "store/reference/builtin_creative_texts.h"
#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/settings/repository_settings.h"
#include "store/db/row_json.h"
#include "store/requests/catalogue_requests.h"
#include "store/base/text.h"

namespace korv {

using nlohmann::ordered_json;

CreativeCardFamily SchedulerRepository::creative_cards() const { return CreativeCardFamily(shared_context()); }

namespace {

constexpr const char* CARD_COLUMNS = "id, name, creative_brief, created_at, updated_at";

// The low byte of an SQLite result code is its primary code: the extended unique violation 2067 &
// 0xff gives 19, SQLITE_CONSTRAINT. The message must also name the column, so another broken
// constraint is not reported as a taken name.
bool is_card_name_conflict(const SqliteIntegrityError& error) {
  return (error.code() & 0xff) == SQLITE_CONSTRAINT &&
         std::string_view(error.what()).find("creative_cards.name") != std::string_view::npos;
}

// Runs a write of a card, turning the unique name's violation into the operator's message.
template <class F>
auto with_unique_name(F&& write) -> decltype(write()) {
  try {
    return write();
  } catch (const SqliteIntegrityError& error) {
    if (is_card_name_conflict(error)) throw ValidationError(std::string(MESSAGE_CREATIVE_CARD_NAME_TAKEN));
    // Any other integrity error goes on unchanged, and a NotFoundError thrown inside the write
    // never enters this handler.
    throw;
  }
}

// Binds the brief twice, for creative_style and creative_brief, and `now` twice, so a new card
// starts with equal created_at and updated_at. Trimming is left to the caller.
void insert_card(RetryingConnection& conn, const std::string& id, std::string_view name, std::string_view brief,
                 const std::string& now) {
  // The older columns stay in step for stores of earlier versions: the style holds the brief.
  conn.execute(
      "INSERT INTO creative_cards (id, name, creative_style, scene_direction, creative_brief, created_at, "
      "updated_at) VALUES (?, ?, ?, '', ?, ?, ?)",
      {id, name, brief, brief, now, now});
}

}  // namespace

ordered_json list_system_creative_cards() {
  ordered_json cards = ordered_json::array();
  for (std::size_t i = 0; i < CREATIVE_VARIANTS.size(); ++i) {
    ordered_json card = ordered_json::object();
    // The index is the position in CREATIVE_VARIANTS, counted from 0, so reordering that array
    // renumbers the answers.
    card["index"] = i;
    card["name"] = CREATIVE_VARIANTS[i].name;
    card["brief"] = CREATIVE_VARIANTS[i].direction;
    cards.push_back(std::move(card));
  }
  return cards;
}

ordered_json CreativeCardFamily::list_creative_cards() const {
  const std::vector<Row> rows = db().connect([&](RetryingConnection& conn) {
    return conn.execute(std::string("SELECT ") + CARD_COLUMNS +
                        " FROM creative_cards ORDER BY updated_at DESC, name ASC")
        .fetchall();
  });
  ordered_json cards = ordered_json::array();
  for (const Row& row : rows) cards.push_back(row_to_json(row));
  return cards;
}

ordered_json CreativeCardFamily::create_creative_card(const schemas::CreativeCardCreate& request) const {
  // The id is made before the write because the read-back below needs it once the connect call has
  // ended.
  const std::string id = ctx().new_id();
  const std::string brief = text::trim(request.creative_brief);
  const std::string now = ctx().now_iso();
  with_unique_name([&] {
    db().connect([&](RetryingConnection& conn) { insert_card(conn, id, text::trim(request.name), brief, now); });
  });
  return get_creative_card(id);
}

ordered_json CreativeCardFamily::get_creative_card(std::string_view card_id) const {
  const std::vector<Row> rows = db().connect([&](RetryingConnection& conn) {
    return conn.execute(std::string("SELECT ") + CARD_COLUMNS + " FROM creative_cards WHERE id = ?",
                        {std::string(card_id)})
        .fetchall();
  });
  if (rows.empty()) throw NotFoundError(std::string(MESSAGE_CREATIVE_CARD_NOT_FOUND));
  return row_to_json(rows.front());
}

ordered_json CreativeCardFamily::update_creative_card(std::string_view card_id,
                                                      const schemas::CreativeCardCreate& request) const {
  const std::string brief = text::trim(request.creative_brief);
  with_unique_name([&] {
    db().connect([&](RetryingConnection& conn) {
      const Cursor changed = conn.execute(
          "UPDATE creative_cards SET name = ?, creative_brief = ?, creative_style = ?, scene_direction = '', "
          "updated_at = ? WHERE id = ?",
          {text::trim(request.name), brief, brief, ctx().now_iso(), std::string(card_id)});
      // SQLite counts a matched row as changed even when its values stay the same, so zero means
      // that no card has this id. An unknown id also ends here when the new name is taken, since
      // without a matching row no constraint is tested.
      if (changed.rowcount() == 0) throw NotFoundError(std::string(MESSAGE_CREATIVE_CARD_NOT_FOUND));
    });
  });
  return get_creative_card(card_id);
}

void CreativeCardFamily::delete_creative_card(std::string_view card_id) const {
  db().connect([&](RetryingConnection& conn) {
    if (conn.execute("DELETE FROM creative_cards WHERE id = ?", {std::string(card_id)}).rowcount() == 0)
      throw NotFoundError(std::string(MESSAGE_CREATIVE_CARD_NOT_FOUND));
  });
}

// Marker check, name check, insert and marker write share one unit of work. The marker is compared
// for equality, so a changed revision constant makes the seeding run once more.
bool CreativeCardFamily::ensure_default_creative_card() const {
  return db().connect_immediate([&](RetryingConnection& conn) {
    if (read_setting(conn, CREATIVE_CARD_DEFAULT_SEED_KEY) == std::string(CREATIVE_CARD_DEFAULT_SEED_REVISION))
      return false;
    const std::string now = ctx().now_iso();
    bool inserted = false;
    if (conn.execute("SELECT 1 FROM creative_cards WHERE name = ?", {DEFAULT_CREATIVE_CARD_NAME}).empty()) {
      insert_card(conn, ctx().new_id(), DEFAULT_CREATIVE_CARD_NAME, DEFAULT_CREATIVE_CARD_BRIEF, now);
      inserted = true;
    }
    // Written even when a card already had the name, so renaming or deleting that card later does
    // not bring the default in. It comes after the insert: an insert that throws leaves no marker,
    // and the next call tries again.
    upsert_setting(conn, CREATIVE_CARD_DEFAULT_SEED_KEY, CREATIVE_CARD_DEFAULT_SEED_REVISION, now);
    return inserted;
  });
}

}  // namespace korv
