// Request models of the catalogue, Doubao-profile and creative-card routes.
#include "store/requests/catalogue_requests.h"

#include <gtest/gtest.h>

#include "support/request_models.h"

namespace korv::schemas {
namespace {

using namespace cases;

// Checks how JSON request bodies become typed models, and how bad ones are reported. Accepted
// bodies are parsed directly and their members compared, mostly at the edges of the allowed
// ranges. Refused bodies go through expect_refusals as a label, a body, the place of the failure,
// its type and its message, so a change in wording or location breaks a test. Two stages show in
// the results: member checks, which report at the member, and then whole-model checks, which
// report at the body and run only once the members have passed.
const std::string kAtLeast1 = at_least(1);

// Only the name is required; the other members fall back to an empty text or false when left out.
TEST(SchemasCatalogue, ProductCreateDefaultsAndEdges) {
  const auto minimal = parse_ProductCreate(R"({"name": "杯子"})");
  EXPECT_EQ(minimal.name, "杯子");
  EXPECT_EQ(minimal.features, "");
  EXPECT_EQ(minimal.tiktok_product_id, "");
  EXPECT_FALSE(minimal.auto_quality_enabled);
  EXPECT_EQ(minimal.default_publication_shop_id, "");

  // Each text sits exactly on its upper limit, so the limits are inclusive. The Chinese texts also
  // show that characters are counted and not bytes: 120 such characters take 360 bytes in UTF-8
  // and still pass.
  const auto full = parse_ProductCreate(json{
      {"name", chinese(120)},
      {"features", chinese(4000)},
      {"tiktok_product_id", std::string(500, '9')},
      {"auto_quality_enabled", true},
      {"default_publication_shop_id",
       std::string(100, 's')}}.dump());
  EXPECT_EQ(full.name, chinese(120));
  EXPECT_TRUE(full.auto_quality_enabled);

  // Limits count characters of the text as sent: blanks count, nothing is trimmed.
  EXPECT_EQ(parse_ProductCreate(json{{"name", " " + chinese(118) + " "}}.dump()).name, " " + chinese(118) + " ");

  // Each body breaks one rule and is otherwise valid, with text lengths one past the limit. Types
  // are strict: neither "true" nor 1 is taken as a boolean. A null is refused even where a default
  // exists, because the default stands in only for a member that was left out.
  expect_refusals(
      parse_ProductCreate,
      {
          {"name left out", json::object(), body_loc({"name"}), "missing", "Field required"},
          {"name null", {{"name", nullptr}}, body_loc({"name"}), "string_type", "Input should be a valid string"},
          {"name empty", {{"name", ""}}, body_loc({"name"}), "string_too_short", kAtLeast1},
          {"name 121 characters", {{"name", chinese(121)}}, body_loc({"name"}), "string_too_long", at_most(120)},
          {"name a number", {{"name", 5}}, body_loc({"name"}), "string_type", "Input should be a valid string"},
          {"features 4001",
           {{"name", "x"}, {"features", chinese(4001)}},
           body_loc({"features"}),
           "string_too_long",
           at_most(4000)},
          {"product id 501",
           {{"name", "x"}, {"tiktok_product_id", std::string(501, '1')}},
           body_loc({"tiktok_product_id"}),
           "string_too_long",
           at_most(500)},
          {"flag as text",
           {{"name", "x"}, {"auto_quality_enabled", "true"}},
           body_loc({"auto_quality_enabled"}),
           "bool_type",
           "Input should be a valid boolean"},
          {"flag as 1",
           {{"name", "x"}, {"auto_quality_enabled", 1}},
           body_loc({"auto_quality_enabled"}),
           "bool_type",
           "Input should be a valid boolean"},
          {"flag null",
           {{"name", "x"}, {"auto_quality_enabled", nullptr}},
           body_loc({"auto_quality_enabled"}),
           "bool_type",
           "Input should be a valid boolean"},
          {"shop id 101",
           {{"name", "x"}, {"default_publication_shop_id", std::string(101, 's')}},
           body_loc({"default_publication_shop_id"}),
           "string_too_long",
           at_most(100)},
      });
}

// An update must tell "leave as it is" from "set to this". A member that is absent or null gives
// an empty optional, whereas false and an empty text are values that were sent and must survive as
// such.
TEST(SchemasCatalogue, ProductUpdateTellsAbsentFromSent) {
  const auto absent = parse_ProductUpdate(R"({"name": "x"})");
  EXPECT_FALSE(absent.auto_quality_enabled.has_value());
  EXPECT_FALSE(absent.default_publication_shop_id.has_value());

  const auto nulls =
      parse_ProductUpdate(R"({"name": "x", "auto_quality_enabled": null, "default_publication_shop_id": null})");
  EXPECT_FALSE(nulls.auto_quality_enabled.has_value());
  EXPECT_FALSE(nulls.default_publication_shop_id.has_value());

  const auto sent =
      parse_ProductUpdate(R"({"name": "x", "auto_quality_enabled": false, "default_publication_shop_id": ""})");
  // Compared with a filled optional, because a sent false and an empty optional must not pass for
  // each other.
  EXPECT_EQ(sent.auto_quality_enabled, std::optional<bool>(false));
  EXPECT_EQ(sent.default_publication_shop_id, std::optional<std::string>(""));

  // A member that was sent still meets the same type and length rules as on creation, and the name
  // is not optional here.
  expect_refusals(parse_ProductUpdate,
                  {
                      {"shop id 101",
                       {{"name", "x"}, {"default_publication_shop_id", std::string(101, 's')}},
                       body_loc({"default_publication_shop_id"}),
                       "string_too_long",
                       at_most(100)},
                      {"flag as text",
                       {{"name", "x"}, {"auto_quality_enabled", "no"}},
                       body_loc({"auto_quality_enabled"}),
                       "bool_type",
                       "Input should be a valid boolean"},
                      {"name required", {{"features", ""}}, body_loc({"name"}), "missing", "Field required"},
                  });
}

TEST(SchemasCatalogue, ProfileModelsDefaultsAndRanges) {
  const auto created = parse_ProfileCreate(R"({"name": "豆包一号", "local_path": "profiles/a"})");
  EXPECT_EQ(created.daily_capacity, 6);
  EXPECT_EQ(created.cooldown_seconds, 480);
  EXPECT_EQ(created.priority, 100);

  // Capacity and priority are at their upper edge and cooldown at its lower one. The priority is
  // written as 9999.0: a float without a fractional part is accepted and stored as the integer
  // 9999.
  const auto edges = parse_ProfileCreate(
      R"({"name": "a", "local_path": "p", "daily_capacity": 100, "cooldown_seconds": 0, "priority": 9999.0})");
  EXPECT_EQ(edges.daily_capacity, 100);
  EXPECT_EQ(edges.cooldown_seconds, 0);
  EXPECT_EQ(edges.priority, 9999);

  // The wizard body has no local_path, yet it parses. Capacity and priority are at their lower
  // edge of 1, and the cooldown left out takes the default of 480.
  const auto wizard =
      parse_ProfileWizardCreate(json{{"name", chinese(80)}, {"daily_capacity", 1}, {"priority", 1}}.dump());
  EXPECT_EQ(wizard.daily_capacity, 1);
  EXPECT_EQ(wizard.cooldown_seconds, 480);

  const json base{{"name", "a"}, {"local_path", "p"}};
  // Works on a fresh copy of the base for each call, so a case differs from a valid body in one
  // member and no change carries over to the next.
  auto with = [&](const char* key, json value) {
    json body = base;
    body[key] = std::move(value);
    return body;
  };
  const char* kInt = "Input should be a valid integer";
  // Numbers too large for the target must be refused by range and not wrapped.
  // 18446744073709551615 is 2^64-1 and would turn into -1 as a signed 64-bit value, giving the
  // lower-bound message instead of the upper one. -1e300 has no fraction, so it too gets a range
  // failure, while 1.5 is refused for its fraction. Text, booleans and null are not integers at
  // all.
  expect_refusals(parse_ProfileCreate,
                  {
                      {"capacity 0", with("daily_capacity", 0), body_loc({"daily_capacity"}), "greater_than_equal",
                       "Input should be greater than or equal to 1"},
                      {"capacity 101", with("daily_capacity", 101), body_loc({"daily_capacity"}), "less_than_equal",
                       "Input should be less than or equal to 100"},
                      {"cooldown -1", with("cooldown_seconds", -1), body_loc({"cooldown_seconds"}),
                       "greater_than_equal", "Input should be greater than or equal to 0"},
                      {"cooldown 3601", with("cooldown_seconds", 3601), body_loc({"cooldown_seconds"}),
                       "less_than_equal", "Input should be less than or equal to 3600"},
                      {"priority 10000", with("priority", 10000), body_loc({"priority"}), "less_than_equal",
                       "Input should be less than or equal to 9999"},
                      {"priority huge", with("priority", json::parse("18446744073709551615")), body_loc({"priority"}),
                       "less_than_equal", "Input should be less than or equal to 9999"},
                      {"priority huge negative", with("priority", -1e300), body_loc({"priority"}), "greater_than_equal",
                       "Input should be greater than or equal to 1"},
                      {"fraction", with("priority", 1.5), body_loc({"priority"}), "int_from_float",
                       "Input should be a valid integer, got a number with a fractional part"},
                      {"number as text", with("priority", "5"), body_loc({"priority"}), "int_type", kInt},
                      {"flag for number", with("priority", true), body_loc({"priority"}), "int_type", kInt},
                      {"null for number", with("priority", nullptr), body_loc({"priority"}), "int_type", kInt},
                      {"path 1001", with("local_path", std::string(1001, 'p')), body_loc({"local_path"}),
                       "string_too_long", at_most(1000)},
                      {"path empty", with("local_path", ""), body_loc({"local_path"}), "string_too_short", kAtLeast1},
                      {"name 81", with("name", chinese(81)), body_loc({"name"}), "string_too_long", at_most(80)},
                  });

  // Every scheduling member is required when a profile is updated.
  expect_refusals(parse_ProfileUpdate, {
                                           {"capacity left out",
                                            {{"name", "a"}, {"cooldown_seconds", 1}, {"priority", 1}},
                                            body_loc({"daily_capacity"}),
                                            "missing",
                                            "Field required"},
                                       });
  // The body carries no local_path and is accepted. Three different numbers are used so that a
  // mix-up between members would show.
  const auto updated =
      parse_ProfileUpdate(R"({"name": "a", "daily_capacity": 2, "cooldown_seconds": 3, "priority": 4})");
  EXPECT_EQ(updated.daily_capacity, 2);
  EXPECT_EQ(updated.cooldown_seconds, 3);
  EXPECT_EQ(updated.priority, 4);
}

// The flag has no default: an empty body is refused instead of being read as false, which would
// switch a profile off by omission.
TEST(SchemasCatalogue, ProfileEnabledUpdateNeedsAFlag) {
  EXPECT_TRUE(parse_ProfileEnabledUpdate(R"({"enabled": true})").enabled);
  EXPECT_FALSE(parse_ProfileEnabledUpdate(R"({"enabled": false})").enabled);
  expect_refusals(
      parse_ProfileEnabledUpdate,
      {
          {"left out", json::object(), body_loc({"enabled"}), "missing", "Field required"},
          {"as number", {{"enabled", 1}}, body_loc({"enabled"}), "bool_type", "Input should be a valid boolean"},
      });
}

// The store keeps names trimmed: a name of blanks passes the length limits but is no name.
TEST(SchemasCatalogue, ProductAndHandRegisteredProfileNamesMustNotBeBlank) {
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have two different
  // types and could not share one initializer list otherwise.
  for (auto parse : {+[](std::string_view b) { return parse_ProductCreate(b).name; },
                     +[](std::string_view b) { return parse_ProductUpdate(b).name; }}) {
    // The blank check looks at the name but does not change it, so the outer blanks are still
    // there in the parsed model.
    EXPECT_EQ(parse(json{{"name", " 杯 "}}.dump()), " 杯 ");
    // Four blanks satisfy the minimum length of 1 and fail only in the model check, hence the
    // location is the body and not the name. An empty name already fails its length limit, so that
    // failure is reported at the name.
    expect_refusals(parse, {
                               {"four blanks", {{"name", "    "}}, body_loc(), "value_error", "请填写商品名称"},
                               {"ideographic space", {{"name", "\u3000"}}, body_loc(), "value_error", "请填写商品名称"},
                               {"empty stays too short", {{"name", ""}}, body_loc({"name"}), "string_too_short", kAtLeast1},
                           });
  }
  // The local_path is filled in so that only the blank name can fail. The no-break space counts as
  // blank, just like an ordinary one.
  auto profile = [](std::string_view b) { return parse_ProfileCreate(b).name; };
  expect_refusals(profile, {
                               {"blank name", {{"name", " \u00a0 "}, {"local_path", "/p"}}, body_loc(), "value_error",
                                "请填写 Profile 名称"},
                           });
}

TEST(SchemasCatalogue, CreativeCardsRefuseBlankTextsAfterTheirMembersPass) {
  const char* kBlank = "请填写创意卡名称和拍摄需求";
  // Both lambdas return CreativeCardCreate, whichever model was parsed, so they share one pointer
  // type and the same cases run against creation and update.
  for (auto parse : {+[](std::string_view b) { return CreativeCardCreate(parse_CreativeCardCreate(b)); },
                     +[](std::string_view b) { return CreativeCardCreate(parse_CreativeCardUpdate(b)); }}) {
    const auto card = parse(json{{"name", chinese(80)}, {"creative_brief", chinese(800)}}.dump());
    EXPECT_EQ(card.name, chinese(80));
    // Name and brief share one message, reported at the body whichever of them is blank. In the
    // last case the name is blank as well, but the missing brief is the only failure reported.
    expect_refusals(parse,
                    {
                        {"blank name (ideographic space)",
                         {{"name", "\u3000"}, {"creative_brief", "拍"}},
                         body_loc(),
                         "value_error",
                         kBlank},
                        {"blank brief (no-break space)",
                         {{"name", "卡"}, {"creative_brief", " \u00a0 "}},
                         body_loc(),
                         "value_error",
                         kBlank},
                        {"brief 801",
                         {{"name", "卡"}, {"creative_brief", chinese(801)}},
                         body_loc({"creative_brief"}),
                         "string_too_long",
                         at_most(800)},
                        // A member failure hides the model check.
                        {"name 81 and blank brief",
                         {{"name", chinese(81)}, {"creative_brief", " "}},
                         body_loc({"name"}),
                         "string_too_long",
                         at_most(80)},
                        {"brief left out", {{"name", " "}}, body_loc({"creative_brief"}), "missing", "Field required"},
                    });
  }
}

TEST(SchemasCatalogue, ImageOrderIsAListOfIds) {
  // The order sent is the result, so the ids must come back neither sorted nor otherwise
  // rearranged.
  EXPECT_EQ(parse_ImageOrder(R"(["b", "a"])"), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(parse_ImageOrder("[]").empty());

  // Here the body itself is the list, so failures of the whole sit at the body and those of an
  // item at its index: the 7 in ["a", 7] is at 1. A null body counts as missing, not as a wrong
  // type.
  expect_refusals(parse_ImageOrder,
                  {
                      {"null", nullptr, body_loc(), "missing", "Field required"},
                      {"an object", json::object(), body_loc(), "list_type", "Input should be a valid list"},
                      {"a text", "a", body_loc(), "list_type", "Input should be a valid list"},
                      {"a number in the list", json::array({"a", 7}), body_loc({1}), "string_type",
                       "Input should be a valid string"},
                  });
  // These texts are not JSON values, so they are passed raw: an empty body counts as missing, and
  // an unclosed list is invalid JSON.
  for (const char* raw : {"", "[\"a\""}) {
    const auto failures = refusal(parse_ImageOrder, raw);
    // An assertion and not an expectation, because the lines below index into the list and must
    // not run if it is empty.
    ASSERT_EQ(failures.size(), 1u) << describe(failures);
    EXPECT_EQ(failures[0].type, std::string(*raw ? "json_invalid" : "missing")) << raw;
    EXPECT_EQ(loc_text(failures[0].loc), "body");
  }
  // Every item that is not a text is named, each at its own place.
  const auto failures = refusal(parse_ImageOrder, R"([1, "a", null])");
  // The valid "a" at index 1 adds no failure but keeps its place, so the null is reported at 2 and
  // not at 1.
  ASSERT_EQ(failures.size(), 2u) << describe(failures);
  EXPECT_EQ(loc_text(failures[0].loc), "body.0");
  EXPECT_EQ(loc_text(failures[1].loc), "body.2");
}

}  // namespace
}  // namespace korv::schemas
