// The 422 answer every refused body and unreadable parameter gets, and the rules shared by all
// models: unreadable bodies, collected member failures, ignored extra members, no echoed values.
#include <gtest/gtest.h>

#include "store/requests/request_models.h"
#include "store/requests/catalogue_requests.h"
#include "store/requests/console_requests.h"
#include "support/request_models.h"

namespace korv::schemas {
namespace {

using namespace cases;

// No member is looked at in these rows: the body fails as a whole, so the single failure sits at
// the bare body location. An empty text and a JSON null both count as a missing body, while a lone
// space already counts as broken JSON. Text that parses but is not an object, such as 42 or a
// list, gets model_attributes_type.
TEST(SchemasAnswer, UnreadableBodiesGiveOneFailureAtBody) {
  struct Case {
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"", "missing"},
      {"null", "missing"},
      {"{\"name\": ", "json_invalid"},
      {"{'name': 'x'}", "json_invalid"},
      {"{\"name\": \"x\"} trailing", "json_invalid"},
      {"{\"name\": \"\xff\"}", "json_invalid"},  // not UTF-8
      {" ", "json_invalid"},
      {"[{\"name\": \"x\"}]", "model_attributes_type"},
      {"\"name\"", "model_attributes_type"},
      {"42", "model_attributes_type"},
      {"true", "model_attributes_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto failures = refusal(parse_ProductCreate, c.body);
    // The assertion has to be fatal, because the next lines index failures[0] and an empty list
    // would be read out of bounds.
    ASSERT_EQ(failures.size(), 1u) << describe(failures);
    EXPECT_EQ(failures[0].type, c.type);
    EXPECT_EQ(failures[0].loc, body_loc());
  }
}

// The body names daily_capacity first and leaves out name, yet name is expected first, so the
// order comes from the model and not from the request. The member called extra adds no failure,
// which keeps the count at four.
TEST(SchemasAnswer, EveryMemberFailureIsCollectedInDeclarationOrder) {
  const auto failures = refusal(parse_ProfileUpdate, R"({"daily_capacity": 0, "priority": "high", "extra": [1]})");
  ASSERT_EQ(failures.size(), 4u) << describe(failures);
  EXPECT_EQ(failures[0], (Failure{"missing", body_loc({"name"}), "Field required"}));
  EXPECT_EQ(failures[1], (Failure{"greater_than_equal", body_loc({"daily_capacity"}),
                                  "Input should be greater than or equal to 1"}));
  EXPECT_EQ(failures[2], (Failure{"missing", body_loc({"cooldown_seconds"}), "Field required"}));
  EXPECT_EQ(failures[3], (Failure{"int_type", body_loc({"priority"}), "Input should be a valid integer"}));
}

// A cooldown_seconds of 0 is accepted, so only the empty name and the absent priority are
// reported. Comparing the whole document also catches any additional key in an entry.
TEST(SchemasAnswer, AnswerListsTypeLocAndMessageOnly) {
  try {
    parse_ProfileUpdate(R"({"name": "", "daily_capacity": 1, "cooldown_seconds": 0})");
    FAIL() << "accepted";
  } catch (const RequestValidationError& e) {
    const auto answer = json::parse(e.answer_json());
    const auto expected = json::parse(R"({"detail": [
      {"type": "string_too_short", "loc": ["body", "name"], "msg": "String should have at least 1 character"},
      {"type": "missing", "loc": ["body", "priority"], "msg": "Field required"}]})");
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(e.answer_json(), failures_to_json(e.failures()));
    // Key order as the framework writes it.
    EXPECT_EQ(e.answer_json().substr(0, 20), R"({"detail":[{"type":")");
  }
}

TEST(SchemasAnswer, IndexesInLocationsAreNumbers) {
  const Failures failures{
      {"string_type", body_loc({"language_tasks", 2, "country"}), "Input should be a valid string"}};
  // A 2 and a "2" are different JSON values, so this fails if the index is written as text.
  EXPECT_EQ(json::parse(failures_to_json(failures))["detail"][0]["loc"],
            json::parse(R"(["body", "language_tasks", 2, "country"])"));
}

// Two overlong strings, a number where a key is expected and a huge number are each refused, and
// none of the searched fragments may turn up in the answer.
TEST(SchemasAnswer, SubmittedSecretsNeverAppearInTheAnswer) {
  const std::string password(201, 'p');
  const std::string key = "sk-" + std::string(600, 'k');
  const std::string body = json{
      {"lan_access_password", password + "SECRETPASS"},
      {"deepseek_api_key", key},
      {"doubao_api_key", 12345678},
      {"worker_poll_seconds",
       99999999}}.dump();
  try {
    parse_SettingsUpdate(body);
    FAIL() << "accepted";
  } catch (const RequestValidationError& e) {
    const std::string answer = e.answer_json();
    // Four failures show that every submitted value was refused; an accepted one would make its
    // search below meaningless.
    EXPECT_EQ(e.failures().size(), 4u) << describe(e.failures());
    EXPECT_EQ(answer.find("SECRETPASS"), std::string::npos);
    EXPECT_EQ(answer.find("sk-"), std::string::npos);
    EXPECT_EQ(answer.find("12345678"), std::string::npos);
    EXPECT_EQ(answer.find("99999999"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("SECRETPASS"), std::string::npos);
  }
}

// Member names match by exact case. If NAME were taken for name, its 5 would be refused as a
// non-string.
TEST(SchemasAnswer, UndeclaredMembersAreIgnored) {
  const auto product = parse_ProductCreate(R"({"id": "abc", "name": "杯子", "NAME": 5, "features": "轻"})");
  EXPECT_EQ(product.name, "杯子");
  EXPECT_EQ(product.features, "轻");
}

TEST(SchemasAnswer, QueryAndPathParametersThatCannotBeRead) {
  struct Case {
    ParameterSource source;
    const char* raw;
    const char* loc0;
    const char* type;
  };
  const Case refused[] = {
      {ParameterSource::query, "abc", "query", "int_parsing"},
      {ParameterSource::query, "", "query", "int_parsing"},
      {ParameterSource::query, "1.5", "query", "int_parsing"},
      {ParameterSource::query, "-", "query", "int_parsing"},
      {ParameterSource::path, "99999999999999999999", "path", "int_parsing_size"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.raw);
    try {
      parse_int_parameter(c.source, "page", c.raw);
      // ADD_FAILURE records the problem and carries on, so the remaining rows still run; FAIL
      // would leave the test.
      ADD_FAILURE() << "accepted";
    } catch (const RequestValidationError& e) {
      ASSERT_EQ(e.failures().size(), 1u);
      EXPECT_EQ(e.failures()[0].type, c.type);
      EXPECT_EQ(e.failures()[0].loc, (Loc{std::string(c.loc0), std::string("page")}));
      // Searching for an empty string succeeds at position 0, so the empty row looks for a control
      // character instead, which JSON text has to escape.
      EXPECT_EQ(e.answer_json().find(c.raw[0] ? c.raw : "\x01"), std::string::npos);
    }
  }
  EXPECT_EQ(parse_int_parameter(ParameterSource::query, "page", "20"), 20);
  EXPECT_EQ(parse_int_parameter(ParameterSource::query, "page", " -3 "), -3);
  // The lowest 64-bit value is still accepted, and the next line goes one past the highest,
  // 9223372036854775807, which must be refused.
  EXPECT_EQ(parse_int_parameter(ParameterSource::query, "n", "-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(parse_int_parameter(ParameterSource::query, "n", "9223372036854775808"), RequestValidationError);

  EXPECT_TRUE(parse_bool_parameter(ParameterSource::query, "all", "True"));
  EXPECT_TRUE(parse_bool_parameter(ParameterSource::query, "all", "1"));
  EXPECT_FALSE(parse_bool_parameter(ParameterSource::query, "all", "off"));
  try {
    parse_bool_parameter(ParameterSource::query, "all", "maybe");
    ADD_FAILURE() << "accepted";
  } catch (const RequestValidationError& e) {
    EXPECT_EQ(e.failures()[0], (Failure{"bool_parsing", Loc{std::string("query"), std::string("all")},
                                        "Input should be a valid boolean, unable to interpret input"}));
  }

  EXPECT_EQ(parse_date_parameter(ParameterSource::query, "date", "2024-02-29"), "2024-02-29");
  // 2025 is not a leap year, so its 29 February is refused although the same day in 2024 passes.
  // 2025-1-1 fails for lacking two-digit parts.
  for (const char* raw : {"2025-02-29", "2025-1-1", "today", ""}) {
    SCOPED_TRACE(raw);
    EXPECT_THROW(parse_date_parameter(ParameterSource::path, "date", raw), RequestValidationError);
  }
}

}  // namespace
}  // namespace korv::schemas
