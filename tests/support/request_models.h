#pragma once
// Small helpers for the request-model tables: build a location, and run a parse that must refuse.
#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "store/requests/request_models.h"

namespace korv::schemas::cases {

using nlohmann::json;

// ["body", "language_tasks", 0, "country"] as a Loc.
inline Loc body_loc(std::initializer_list<json> rest = {}) {
  Loc loc{LocPart{std::string("body")}};
  for (const auto& part : rest) {
    if (part.is_string()) {
      loc.emplace_back(part.get<std::string>());
    } else {
      loc.emplace_back(part.get<std::size_t>());
    }
  }
  return loc;
}

inline std::string loc_text(const Loc& loc) {
  std::string out;
  for (const auto& part : loc) {
    if (!out.empty()) out += ".";
    if (const auto* s = std::get_if<std::string>(&part)) {
      out += *s;
    } else {
      out += std::to_string(std::get<std::size_t>(part));
    }
  }
  return out;
}

inline std::string describe(const Failures& failures) {
  std::string out;
  for (const auto& f : failures) out += "[" + f.type + " @ " + loc_text(f.loc) + ": " + f.msg + "] ";
  return out;
}

// The failures of a parse that must refuse; an accepted body fails the test.
template <class Parse>
Failures refusal(Parse parse, std::string_view body) {
  try {
    parse(body);
  } catch (const RequestValidationError& e) {
    return e.failures();
  }
  ADD_FAILURE() << "accepted: " << body;
  return {};
}

// One refused body and the single failure it must give.
struct Refused {
  const char* what;
  json body;
  Loc loc;
  const char* type;
  std::string msg;
};

template <class Parse>
void expect_refusals(Parse parse, const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto failures = refusal(parse, c.body.dump());
    ASSERT_EQ(failures.size(), 1u) << describe(failures);
    EXPECT_EQ(failures[0].type, c.type);
    EXPECT_EQ(loc_text(failures[0].loc), loc_text(c.loc));
    EXPECT_EQ(failures[0].msg, c.msg);
  }
}

inline std::string at_least(std::size_t n) {
  return "String should have at least " + std::to_string(n) + (n == 1 ? " character" : " characters");
}
inline std::string at_most(std::size_t n) {
  return "String should have at most " + std::to_string(n) + (n == 1 ? " character" : " characters");
}
inline const char* const kTimePattern = R"(String should match pattern '^(?:[01]\d|2[0-3]):[0-5]\d$')";

// n copies of a Chinese character: n code points, 3n bytes.
inline std::string chinese(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "字";
  return out;
}

}  // namespace korv::schemas::cases
