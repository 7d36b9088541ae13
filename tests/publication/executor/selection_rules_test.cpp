// The pure rules of shop, account and product choice, as tables.
#include <gtest/gtest.h>

#include "publication/executor/errors.h"
#include "publication/executor/selection_rules.h"

namespace korv::publication {
namespace {

// Equality covers the full value or the part before " / ", so "abc1" finds "abc1 / 营销账号" but not
// "abc10 / 营销账号", which a substring test would accept. A differing label after the slash does not
// block a match when the account key agrees. Case, inner spaces and "ß" against "SS" are folded
// first, and two empty values never count as equal.
TEST(SelectionRules, PreferredAccountIsWholeValueEquality) {
  struct Case {
    AccountValues selected;
    std::string key, name;
    bool matches;
  } cases[] = {
      {{"abc1", "abc1 / 营销账号"}, "", "abc1", true},
      {{"abc10", "abc10 / 营销账号"}, "", "abc1", false},
      {{"abc1", "abc1 / 官方账号"}, "", "abc1 / 营销账号", true},
      {{"abc10", "abc10 / 官方账号"}, "", "abc1 / 营销账号", false},
      {{"ABC1", ""}, "abc1", "", true},
      {{"a b c1", ""}, "abc1", "", true},
      {{"", "Straße"}, "", "STRASSE", true},
      {{"", ""}, "abc1", "", false},
      {{"abc1", ""}, "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_matches_preferred(c.selected, c.key, c.name), c.matches)
        << c.selected.account_key << "|" << c.selected.account_name << " vs " << c.key << "|" << c.name;
  }
}

// Here the text only has to contain the account, since an option may carry a label and a status
// after it. For "abc1 / 官方账号" the part before the slash is enough, and with no key and no name
// nothing matches.
TEST(SelectionRules, OptionTextNamesTheAccount) {
  struct Case {
    std::string text, key, name;
    bool matches;
  } cases[] = {
      {"abc1 营销账号 已绑定", "abc1", "", true},
      {"abc1 营销账号", "", "abc1 / 官方账号", true},
      {"xyz", "abc1", "abc1", false},
      {"A B C 1", "", " abc1 ", true},
      {"anything", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_text_matches(c.text, c.key, c.name), c.matches) << c.text;
  }
}

TEST(SelectionRules, AsiaOptionChoice) {
  auto option = [](std::string key, std::string name, bool selectable) {
    AsiaAccountOption o;
    o.account_key = std::move(key);
    o.account_name = std::move(name);
    o.selectable = selectable;
    return o;
  };
  struct Case {
    std::vector<AsiaAccountOption> options;
    std::string key, name;
    // Index into options, empty when none is selectable. A selectable match on key or name wins;
    // otherwise the first selectable option is taken, so a disabled "k2" yields 0.
    std::optional<std::size_t> chosen;
  } cases[] = {
      {{option("k1", "one", true), option("k2", "two", true)}, "K2", "", 1},
      {{option("k1", "one", true), option("k2", "two", false)}, "k2", "", 0},  // saved one disabled
      {{option("", "one", true), option("", "two", true)}, "on", "Two", 1},      // "on" values read empty
      {{option("k1", "one", false)}, "k1", "", std::nullopt},
      {{option("k1", "one", true), option("k2", "two", true)}, "", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_asia_account_option(c.options, c.key, c.name), c.chosen) << c.key << "|" << c.name;
  }
}

TEST(SelectionRules, ShopIdentityAndTheMenuChoice) {
  EXPECT_TRUE(shop_text_equals("My Shop（UK）", "my shop (uk)"));
  EXPECT_TRUE(shop_text_matches("商户 My Shop（UK） 已认证", "MyShop(UK)"));
  // A blank name must be refused: once its spaces are dropped it is an empty string, which every
  // text contains.
  EXPECT_FALSE(shop_text_matches("Shop", " "));

  struct Case {
    std::vector<std::string> entries;
    std::string shop;
    // An exact entry beats a containing one, so "Shop" picks index 1 over "Shop UK". A single
    // containing entry is accepted, none gives an empty result without an error, and two raise the
    // error.
    std::optional<std::size_t> chosen;
    std::string error;
  } cases[] = {
      {{"Shop UK", "Shop"}, "Shop", 1, ""},
      {{"Shop UK", "Other"}, "Shop", 0, ""},
      {{"Other"}, "Shop", std::nullopt, ""},
      {{"Shop UK", "Shop DE"}, "Shop", std::nullopt,
       "TikTok 店铺菜单中有多个店铺包含任务店铺名称“Shop”，当前可选：Shop UK、Shop DE"},
  };
  for (const auto& c : cases) {
    // Both results are checked for each row, so a throw must leave chosen empty and a normal
    // return must leave the error text empty.
    std::string error;
    std::optional<std::size_t> chosen;
    try {
      chosen = choose_shop_entry(c.entries, c.shop);
    } catch (const PublicationAttentionError& e) {
      error = e.what();
    }
    EXPECT_EQ(chosen, c.chosen) << c.shop;
    EXPECT_EQ(error, c.error) << c.shop;
  }
  EXPECT_TRUE(shop_switch_confirmed("Shop", "Shop", {"Shop UK", "Shop"}, "Shop"));
  // "Shop UK" contains "Shop", but it is a menu entry of its own here, so it does not confirm the
  // switch.
  EXPECT_FALSE(shop_switch_confirmed("Shop UK", "Shop", {"Shop UK", "Shop"}, "Shop"));
  EXPECT_TRUE(shop_switch_confirmed("商户：Shop UK", "Shop UK", {"Shop UK"}, "Shop UK"));
}

// Query, fragment and a trailing slash are ignored, and a missing path counts as "/". The last row
// has equal paths on different hosts and still yields a message.
TEST(SelectionRules, RedirectMessage) {
  struct Case {
    std::string expected, actual, message;
  } cases[] = {
      {"https://seller.example/video/create/", "https://seller.example/video/create", ""},
      {"https://seller.example/video/create?a=1", "https://seller.example/video/create?b=2#x", ""},
      {"https://seller.example/video/create", "https://seller.example/",
       "亚洲发布入口被 TikTok 重定向，未到达“带货视频”页面：期望路径 /video/create，实际路径 /"},
      {"https://seller.example", "https://other.example",
       "亚洲发布入口被 TikTok 重定向，未到达“带货视频”页面：期望路径 /，实际路径 /"},
  };
  for (const auto& c : cases) EXPECT_EQ(asia_redirect_message(c.expected, c.actual), c.message) << c.actual;
}

TEST(SelectionRules, TitleAndProductNameCleaning) {
  // The symbols vanish without leaving a space, so the two spaces around "-" both remain, while
  // the outer ones are trimmed.
  EXPECT_EQ(sanitize_publish_title(" A&B - C・D "), "AB  CD");
  struct Case {
    // Unlike in titles, a removed symbol separates words and runs of spaces shrink to one.
    // Entities count as the "&" they encode, with or without the semicolon: hex 26 and decimal
    // 0038 are both 38, so no "amp" or digits stay behind. A name made only of symbols becomes
    // empty.
    std::string name, cleaned;
  } cases[] = {
      {"Café & Crème", "Cafe Creme"},
      {"ñandú", "nandu"},
      {"Straße", "Strasse"},
      {"Tom &amp; Jerry", "Tom Jerry"},
      {"Tom &AMP Jerry", "Tom Jerry"},
      {"Tom &#X26; Jerry", "Tom Jerry"},
      {"Tom &#0038 Jerry", "Tom Jerry"},
      {"Tom\u3000Jerry", "Tom Jerry"},
      {"保温杯😀", "保温杯"},
      {"保温杯 & 茶具・礼盒", "保温杯 茶具 礼盒"},
      {"★★", ""},
      {"Ｔｅａ Ｃｕｐ", "Tea Cup"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_tiktok_product_name(c.name), c.cleaned) << c.name;
}

}  // namespace
}  // namespace korv::publication
