/*
 * Checks the built-in card variants and the stored creative cards, the latter against a real
 * database. Apart from the variant table, each test gets a fresh store from the fixture, changes
 * it through the card calls, then compares the answers with the listing or the raw rows. The clock
 * starts at 2026-09-20T10:00:00 and moves only when a test advances it, so timestamps can be
 * compared exactly.
 */
#include "store/catalogue/repository_cards.h"

#include <gtest/gtest.h>

#include "support/store_rows.h"
#include "support/catalogue_store.h"
#include "store/reference/builtin_creative_texts.h"
#include "store/base/errors.h"
#include "store/requests/catalogue_requests.h"
#include "store/base/text.h"

namespace korv {
namespace {

using nlohmann::ordered_json;
using testing::StoreTest;

class CardsTest : public StoreTest {
 protected:
  CreativeCardFamily cards() const { return repo.creative_cards(); }
  static schemas::CreativeCardCreate card(std::string name, std::string brief) { return {std::move(name), std::move(brief)}; }
  // Goes through the listing call rather than SQL, so the names come back in the order that call
  // gives them.
  std::vector<std::string> listed_names() const {
    std::vector<std::string> names;
    for (const auto& c : cards().list_creative_cards()) names.push_back(c["name"].get<std::string>());
    return names;
  }
};

TEST(SystemCreativeCards, TenVariantsInTableOrderEachInThreeParts) {
  const ordered_json list = list_system_creative_cards();
  const std::vector<std::string> names = {"初次注意", "第一视角体验", "细节质感", "日常融入", "单一重点",
                                          "一步上手", "展开与准备", "轻快节奏", "朋友式分享", "极简电影感"};
  ASSERT_EQ(list.size(), 10u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].size(), 3u);
    EXPECT_EQ(list[i]["index"], i);
    EXPECT_EQ(list[i]["name"], names[i]);
    const std::string brief = list[i]["brief"].get<std::string>();
    // Three parts: how it opens, the middle, how it ends.
    std::size_t parts = 1;
    // Counting starts at one because two separators make three parts. Stepping one byte into the
    // multi-byte separator is enough, since UTF-8 cannot match again from a continuation byte.
    for (std::size_t at = brief.find("；"); at != std::string::npos; at = brief.find("；", at + 1)) ++parts;
    EXPECT_EQ(parts, 3u) << brief;
    EXPECT_FALSE(text::is_blank(brief));
  }
}

TEST_F(CardsTest, DefaultCardIsSeededOnceAndNeverRestored) {
  EXPECT_TRUE(cards().ensure_default_creative_card());
  const ordered_json listed = cards().list_creative_cards();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "网红达人带货场景");
  EXPECT_EQ(listed[0]["creative_brief"], DEFAULT_CREATIVE_CARD_BRIEF);
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'creative_card_default_seed_revision'"),
            "default-creative-card-2026-09-16");

  EXPECT_FALSE(cards().ensure_default_creative_card());
  // With the card gone, the revision kept in settings is what remains of the first seeding, and
  // the next call must still answer false.
  cards().delete_creative_card(listed[0]["id"].get<std::string>());
  EXPECT_FALSE(cards().ensure_default_creative_card());
  EXPECT_TRUE(cards().list_creative_cards().empty());
}

TEST_F(CardsTest, OperatorsCardWithTheDefaultNameIsLeftAsItIs) {
  const ordered_json own = cards().create_creative_card(card("网红达人带货场景", "我自己的需求"));
  EXPECT_FALSE(cards().ensure_default_creative_card());
  const ordered_json listed = cards().list_creative_cards();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], own);
  // The revision is recorded although nothing was inserted, so this store counts as seeded from
  // now on.
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'creative_card_default_seed_revision'"),
            "default-creative-card-2026-09-16");
}

TEST_F(CardsTest, CreateAnswersTheCardAndKeepsTheOlderColumnsInStep) {
  // The brief is wrapped in ideographic spaces (U+3000), which must be trimmed just like ASCII
  // blanks.
  const ordered_json created = cards().create_creative_card(card("  夏日  ", "\u3000海边野餐\u3000"));
  EXPECT_EQ(created.size(), 5u);
  EXPECT_EQ(created["name"], "夏日");
  EXPECT_EQ(created["creative_brief"], "海边野餐");
  EXPECT_EQ(created["created_at"], "2026-09-20T10:00:00");
  EXPECT_EQ(created["id"].get<std::string>().size(), 32u);
  // The brief is also written to creative_style, while scene_direction is left empty.
  const Row row = query("SELECT creative_style, scene_direction FROM creative_cards").at(0);
  EXPECT_EQ(row.text("creative_style"), "海边野餐");
  EXPECT_EQ(row.text("scene_direction"), "");
  EXPECT_EQ(cards().get_creative_card(created["id"].get<std::string>()), created);
}

TEST_F(CardsTest, NameConflictsOnCreateAndUpdateLeaveBothCards) {
  const ordered_json a = cards().create_creative_card(card("A", "甲"));
  const ordered_json b = cards().create_creative_card(card("B", "乙"));
  try {
    cards().create_creative_card(card("A", "另一个"));
    // Reached only if no exception came; an exception of another type would escape the catch and
    // fail the test as well.
    FAIL();
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "已存在同名创意卡");
  }
  try {
    cards().update_creative_card(b["id"].get<std::string>(), card("A", "改"));
    FAIL();
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "已存在同名创意卡");
  }
  // Comparing whole cards with the answers from creation shows that neither refused call changed a
  // field.
  EXPECT_EQ(cards().get_creative_card(a["id"].get<std::string>()), a);
  EXPECT_EQ(cards().get_creative_card(b["id"].get<std::string>()), b);
}

TEST_F(CardsTest, ListIsMostRecentlyUpdatedFirstThenByName) {
  cards().create_creative_card(card("乙", "x"));
  cards().create_creative_card(card("甲", "x"));
  clock->advance(std::chrono::seconds(5));
  const ordered_json c = cards().create_creative_card(card("丙", "x"));
  // Sorting by name alone would give this same order, so the update of 甲 below is what shows that
  // time ranks before name.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"丙", "乙", "甲"}));  // same second: by name (code points)

  clock->advance(std::chrono::seconds(5));
  const std::string first = query("SELECT id FROM creative_cards WHERE name = '甲'").at(0).text("id");
  // Saving unchanged content still counts as an update: two advances of five seconds give
  // 10:00:10, and the card moves to the front.
  const ordered_json same = cards().update_creative_card(first, card("甲", "x"));
  EXPECT_EQ(same["updated_at"], "2026-09-20T10:00:10");
  EXPECT_EQ(listed_names().front(), "甲");
}

TEST_F(CardsTest, MissingCardIsNotFoundForEveryOperation) {
  // Status and message are compared as one string, so every operation must fail in the same way.
  const auto expect_missing = [](auto&& operation) { EXPECT_EQ(testing::status_error_of(operation), "404 创意卡不存在"); };
  expect_missing([&] { cards().get_creative_card("nope"); });
  expect_missing([&] { cards().update_creative_card("nope", card("A", "b")); });
  expect_missing([&] { cards().delete_creative_card("nope"); });
}

}  // namespace
}  // namespace korv
