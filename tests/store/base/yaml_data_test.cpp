// YAML read as plain data: the typed reading of plain scalars, quoted scalars kept as text.
#include <gtest/gtest.h>

#include "store/base/yaml_data.h"

namespace korv {
namespace {

using yaml_data::Data;

TEST(YamlData, TypedReadingOfScalars) {
  struct Case {
    std::string yaml;
    Data expected;
  } cases[] = {
      {"v: true", true},          {"v: True", true},         {"v: TRUE", true},
      {"v: false", false},        {"v: False", false},       {"v: FALSE", false},
      {"v: yes", true},           {"v: No", false},          {"v: ON", true},
      {"v: off", false},          {"v: 'true'", "true"},     {"v: \"yes\"", "yes"},
      {"v: tRUE", "tRUE"},        {"v: 1500", 1500},         {"v: -3", -3},
      {"v: '1500'", "1500"},      {"v: 1.5", "1.5"},         {"v: abc", "abc"},
      {"v: ~", nullptr},          {"v:", nullptr},           {"v: 你好", "你好"},
      {"v: 99999999999999999999", "99999999999999999999"},
  };
  for (const auto& c : cases) {
    Data value = yaml_data::parse(c.yaml, yaml_data::Scalars::typed);
    EXPECT_EQ(value["v"], c.expected) << c.yaml;
  }
}

TEST(YamlData, TextReadingKeepsEveryScalarAsWritten) {
  Data value = yaml_data::parse("a: true\nb: 15\nc: [on, 'x']\n", yaml_data::Scalars::text);
  // The dump shows types as well as values: true, 15 and on all come out quoted, also inside a
  // list.
  EXPECT_EQ(value.dump(), R"({"a":"true","b":"15","c":["on","x"]})");
}

TEST(YamlData, EmptyDocumentIsNullAndOrderIsKept) {
  EXPECT_TRUE(yaml_data::parse("", yaml_data::Scalars::typed).is_null());
  Data value = yaml_data::parse("z: 1\na: 2\nm: 3\n", yaml_data::Scalars::typed);
  // The keys are deliberately unsorted, so a container that sorts them would give a, m, z here.
  EXPECT_EQ(value.dump(), R"({"z":1,"a":2,"m":3})");
}

}  // namespace
}  // namespace korv
