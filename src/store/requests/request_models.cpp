/*
 * Judges the values that requests carry and words each refusal as a failure with a type, a
 * location and a message. Body text becomes JSON in parse_body_object; the schema then calls the
 * read_* functions, which append to one shared failure list and return false so that the remaining
 * members are still read. Query and path parameters take a shorter way: they arrive as raw text,
 * and the first problem throws at once. Both ways end in RequestValidationError, whose failures
 * failures_to_json renders as the answer.
 */
#include "store/requests/request_models.h"

#include <cmath>
#include <string>

#include "store/requests/model_layer.h"
#include "store/base/text.h"

namespace korv::schemas {

namespace detail {

namespace {

// Compares against ASCII directly, so the result does not depend on the locale and the bytes of a
// multi-byte UTF-8 character do not count as digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool matches_time_of_day(std::string_view s) {
  // The length test comes first and makes the fixed indexes below valid.
  if (s.size() != 5 || s[2] != ':') return false;
  if (!is_digit(s[0]) || !is_digit(s[1]) || !is_digit(s[3]) || !is_digit(s[4])) return false;
  const int hour = (s[0] - '0') * 10 + (s[1] - '0');
  // With two digits known on each side, the minute needs only its tens digit checked: "23:59"
  // passes, "23:60" fails on '6', and "24:00" fails on the hour.
  return hour <= 23 && s[3] <= '5';
}

bool has_no_control_character(std::string_view s) {
  for (char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20;
    // without the cast, non-ASCII names would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Works on text, not on a number, so leading zeros count: "000123" matches and "123" does not.
bool matches_six_digits(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Only exactly 1 takes the singular: "1 item", but "0 items" and "2 items".
std::string plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// "Input should be 'a', 'b' or 'c'", as the framework words a literal mismatch.
template <class Values, class Quote>
std::string expected_one_of(const Values& values, Quote quote) {
  std::string out = "Input should be ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The last value is joined with " or ", the earlier ones with a comma; a pair thus reads
    // "'western' or 'apac'", and a single value gets no separator.
    if (i > 0) out += (i + 1 == values.size()) ? " or " : ", ";
    out += quote(values[i]);
  }
  return out;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, as it indexes the table; date_problem checks that before calling.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// An empty text means a real calendar date; otherwise the reason it is not one.
std::string date_problem(std::string_view s) {
  static const std::string kFormat = "Input should be a valid date in the format YYYY-MM-DD";
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return kFormat;
  // Once these eight positions are digits, the std::stoi calls below cannot throw.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(s[i])) return kFormat;
  }
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const int month = std::stoi(std::string(s.substr(5, 2)));
  const int day = std::stoi(std::string(s.substr(8, 2)));
  // Four digits cap the year at 9999, so "0000" is the one year refused here.
  if (year < 1) return kFormat + ", year value is outside expected range";
  if (month < 1 || month > 12) return kFormat + ", month value is outside expected range";
  // Must follow the month test, which keeps days_in_month inside its table. For "2023-02-29" the
  // month has 28 days, so the day is refused; "2024-02-29" passes.
  if (day < 1 || day > days_in_month(year, month)) return kFormat + ", day value is outside expected range";
  return {};
}

// A JSON number as a whole number; false with the failure kind when it is not one. Integral
// values beyond the 64-bit range saturate, which every declared limit then refuses.
bool whole_number(const Json& value, std::int64_t& out, const char*& type, std::string& msg) {
  // nlohmann answers true to is_number_integer for unsigned numbers too, and its parser stores
  // non-negative integers as unsigned. So -5 is taken here and 5 in the next branch, where a value
  // above the signed range can be capped.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    out = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(u);
    return true;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Tested before the fraction, because infinity equals its own floor and would pass that test
    // as a whole number.
    if (!std::isfinite(d)) {
      type = "finite_number";
      msg = "Input should be a finite number";
      return false;
    }
    // A float with no fraction counts as whole: 10.0 is read as 10, 10.5 is refused.
    if (d != std::floor(d)) {
      type = "int_from_float";
      msg = "Input should be a valid integer, got a number with a fractional part";
      return false;
    }
    // Casting a double outside the 64-bit range is undefined behaviour. 9.2e18 lies just under
    // 2^63 (about 9.223e18), so whatever reaches the cast fits.
    if (d >= 9.2e18) {
      out = std::numeric_limits<std::int64_t>::max();
    } else if (d <= -9.2e18) {
      out = std::numeric_limits<std::int64_t>::min();
    } else {
      out = static_cast<std::int64_t>(d);
    }
    return true;
  }
  // Strings, booleans, null, lists and objects end here; "10" is not converted to a number.
  type = "int_type";
  msg = "Input should be a valid integer";
  return false;
}

}  // namespace

// The function decides and the source text is merely quoted in the failure message, so a change to
// one needs the same change in the other. The extern declarations in the header give these const
// objects external linkage, which lets other files point to them.
const Pattern kTimeOfDay{R"(^(?:[01]\d|2[0-3]):[0-5]\d$)", matches_time_of_day};
const Pattern kSixDigits{R"(^\d{6}$)", matches_six_digits};
const Pattern kPathText{R"(^[^\x00-\x1F\x7F]*$)", has_no_control_character};

// Copies loc into the failure, which matters because the schema pushes and pops parts on one
// shared Loc while it walks the members.
void add_failure(Failures& failures, const Loc& loc, std::string type, std::string msg) {
  failures.push_back(Failure{std::move(type), loc, std::move(msg)});
}

// Reports the first rule broken, in the order type, length, pattern, so one value adds at most one
// failure. out is written on success alone, which leaves the model's default in place after a
// refusal.
bool read_text(const Json& value, const TextRule& rule, const Loc& loc, Failures& failures, std::string& out) {
  if (!value.is_string()) {
    add_failure(failures, loc, "string_type", "Input should be a valid string");
    return false;
  }
  const auto& s = value.get_ref<const std::string&>();
  // Limits count code points of the text as sent, untrimmed.
  const std::size_t n = text::length(s);
  if (n < rule.min) {
    add_failure(failures, loc, "string_too_short", "String should have at least " + plural(rule.min, "character"));
    return false;
  }
  if (n > rule.max) {
    add_failure(failures, loc, "string_too_long", "String should have at most " + plural(rule.max, "character"));
    return false;
  }
  if (rule.pattern != nullptr && !rule.pattern->matches(s)) {
    add_failure(failures, loc, "string_pattern_mismatch",
                std::string("String should match pattern '") + rule.pattern->source + "'");
    return false;
  }
  out = s;
  return true;
}

// Judges the number in 64 bits and narrows it last, so a large value is compared as it is and not
// after wrapping.
bool read_int(const Json& value, const IntRule& rule, const Loc& loc, Failures& failures, int& out) {
  std::int64_t n = 0;
  const char* type = nullptr;
  std::string msg;
  if (!whole_number(value, n, type, msg)) {
    add_failure(failures, loc, type, std::move(msg));
    return false;
  }
  if (n < rule.min) {
    add_failure(failures, loc, "greater_than_equal",
                "Input should be greater than or equal to " + std::to_string(rule.min));
    return false;
  }
  if (n > rule.max) {
    add_failure(failures, loc, "less_than_equal", "Input should be less than or equal to " + std::to_string(rule.max));
    return false;
  }
  // Catches what the declared limits let through: with no max set, 3000000000 passes the tests
  // above but does not fit a 32-bit int. Coming after them, it leaves a declared limit to give its
  // own message.
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    add_failure(failures, loc, "int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size");
    return false;
  }
  out = static_cast<int>(n);
  return true;
}

// Takes JSON true and false alone; 1 and "true" are refused here, although parse_bool_parameter
// accepts both as parameter text.
bool read_flag(const Json& value, const Loc& loc, Failures& failures, bool& out) {
  if (!value.is_boolean()) {
    add_failure(failures, loc, "bool_type", "Input should be a valid boolean");
    return false;
  }
  out = value.get<bool>();
  return true;
}

// A value of the wrong type and an unknown string fall through to the same failure, which lists
// the allowed values.
bool read_choice(const Json& value, const ChoiceRule& rule, const Loc& loc, Failures& failures, std::string& out) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    for (const auto& allowed : rule.values) {
      if (s == allowed) {
        out = s;
        return true;
      }
    }
  }
  add_failure(failures, loc, "literal_error",
              expected_one_of(rule.values, [](const std::string& v) { return "'" + v + "'"; }));
  return false;
}

bool read_int_choice(const Json& value, const IntChoiceRule& rule, const Loc& loc, Failures& failures, int& out) {
  // An exact match: a JSON integer, not 10.0, "10" or true.
  if (value.is_number_integer()) {
    for (const auto allowed : rule.values) {
      // The sign test guards the cast: an allowed -1 turned unsigned would be 18446744073709551615
      // and match that number in a request.
      const bool equal = value.is_number_unsigned()
                             ? allowed >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(allowed)
                             : value.get<std::int64_t>() == allowed;
      if (equal) {
        // Declared values must fit an int, since the narrowing is not checked.
        out = static_cast<int>(allowed);
        return true;
      }
    }
  }
  add_failure(failures, loc, "literal_error",
              expected_one_of(rule.values, [](std::int64_t v) { return std::to_string(v); }));
  return false;
}

// Passes the text on exactly as sent once date_problem finds nothing; the date is not converted or
// trimmed.
bool read_date(const Json& value, const Loc& loc, Failures& failures, std::string& out) {
  if (!value.is_string()) {
    add_failure(failures, loc, "date_type", "Input should be a valid date");
    return false;
  }
  const auto& s = value.get_ref<const std::string&>();
  if (auto problem = date_problem(s); !problem.empty()) {
    add_failure(failures, loc, "date_parsing", std::move(problem));
    return false;
  }
  out = s;
  return true;
}

bool read_list_shape(const Json& value, const ListRule& rule, const Loc& loc, Failures& failures) {
  if (!value.is_array()) {
    add_failure(failures, loc, "list_type", "Input should be a valid list");
    return false;
  }
  // The length is judged before the items, so a huge list answers one failure, not one per item.
  const std::size_t n = value.size();
  if (n < rule.min) {
    add_failure(
        failures, loc, "too_short",
        "List should have at least " + plural(rule.min, "item") + " after validation, not " + std::to_string(n));
    return false;
  }
  if (n > rule.max) {
    add_failure(failures, loc, "too_long",
                "List should have at most " + plural(rule.max, "item") + " after validation, not " + std::to_string(n));
    return false;
  }
  return true;
}

namespace {

// Throws at once, since without a usable body there are no members to collect failures from.
// [[noreturn]] tells the compiler that callers do not continue past it.
[[noreturn]] void refuse_body(const char* type, const char* msg) {
  Failures failures;
  add_failure(failures, Loc{LocPart{std::string("body")}}, type, msg);
  throw RequestValidationError(std::move(failures));
}

}  // namespace

Json parse_body_json(std::string_view body) {
  if (body.empty()) refuse_body("missing", "Field required");
  // With exceptions off, malformed text gives a discarded value rather than a library exception,
  // so the caller meets one error type. A body of blanks is not empty and is refused here as
  // "json_invalid", not as "missing".
  Json value = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) refuse_body("json_invalid", "JSON decode error");
  // A literal null is no body at all, as the framework treats it.
  if (value.is_null()) refuse_body("missing", "Field required");
  return value;
}

Json parse_body_object(std::string_view body) {
  Json object = parse_body_json(body);
  // Refuses valid JSON of another kind, such as [] or 5. The similar test in Schema::validate has
  // its own wording and serves the entries of nested model lists.
  if (!object.is_object())
    refuse_body("model_attributes_type", "Input should be a valid dictionary or object to extract fields from");
  return object;
}

}  // namespace detail

// what() carries this fixed text; the details are in the failures, which the constructor takes
// over by move.
RequestValidationError::RequestValidationError(Failures failures)
    : std::runtime_error("request validation failed"), failures_(std::move(failures)) {}

std::string RequestValidationError::answer_json() const { return failures_to_json(failures_); }

std::string failures_to_json(const Failures& failures) {
  // ordered_json keeps insertion order, so an entry is written as type, loc, msg, where plain json
  // would sort the keys. No failures at all gives {"detail":[]}.
  auto detail = nlohmann::ordered_json::array();
  for (const auto& failure : failures) {
    auto loc = nlohmann::ordered_json::array();
    for (const auto& part : failure.loc) {
      // Names are written as JSON strings and list positions as numbers, as in
      // ["body","product_ids",2].
      if (const auto* name = std::get_if<std::string>(&part)) {
        loc.push_back(*name);
      } else {
        loc.push_back(std::get<std::size_t>(part));
      }
    }
    nlohmann::ordered_json entry;
    entry["type"] = failure.type;
    entry["loc"] = std::move(loc);
    entry["msg"] = failure.msg;
    detail.push_back(std::move(entry));
  }
  nlohmann::ordered_json answer;
  answer["detail"] = std::move(detail);
  // Member names come from the request; replace anything that is not UTF-8 rather than throw.
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Gives a two-part location, for example ["query", "page"] for a query parameter named page.
Loc parameter_loc(ParameterSource source, std::string_view name) {
  return Loc{LocPart{std::string(source == ParameterSource::query ? "query" : "path")}, LocPart{std::string(name)}};
}

[[noreturn]] void refuse_parameter(ParameterSource source, std::string_view name, const char* type, const char* msg) {
  throw RequestValidationError(Failures{Failure{type, parameter_loc(source, name), msg}});
}

// Strips spaces, tabs, line feeds and carriage returns from both ends. The result is a view into
// the caller's text and must not outlive it.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Trims, takes at most one sign, then gathers the digits as an unsigned magnitude and applies the
// sign last. Text such as "5.0" or "+-5" is refused by the digit loop.
std::int64_t parse_int_parameter(ParameterSource source, std::string_view name, std::string_view raw) {
  static constexpr const char* kMsg = "Input should be a valid integer, unable to parse string as an integer";
  std::string_view s = trim_ascii(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Reached by an empty or blank parameter and by a lone sign.
  if (s.empty()) refuse_parameter(source, name, "int_parsing", kMsg);
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') refuse_parameter(source, name, "int_parsing", kMsg);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 gathered, a next digit 5 gives exactly the 64-bit maximum and passes; a
    // 6 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      refuse_parameter(source, name, "int_parsing_size",
                       "Unable to parse input string as an integer, exceeded maximum size");
    }
    magnitude = magnitude * 10 + digit;
  }
  // The negative side reaches one further: up to 9223372036854775807 with a plus or no sign,
  // 9223372036854775808 with a minus.
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) {
    refuse_parameter(source, name, "int_parsing_size",
                     "Unable to parse input string as an integer, exceeded maximum size");
  }
  // The lowest value is returned directly, because its magnitude has no positive 64-bit
  // counterpart to negate.
  if (negative)
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

bool parse_bool_parameter(ParameterSource source, std::string_view name, std::string_view raw) {
  // Trimming and lower-casing come first, so " Yes " counts as true. Text outside the two lists,
  // "" and "2" included, is refused.
  const std::string s = text::to_lower_ascii(trim_ascii(raw));
  if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "t" || s == "y") return true;
  if (s == "false" || s == "0" || s == "no" || s == "off" || s == "f" || s == "n") return false;
  refuse_parameter(source, name, "bool_parsing", "Input should be a valid boolean, unable to interpret input");
}

std::string parse_date_parameter(ParameterSource source, std::string_view name, std::string_view raw) {
  Failures failures;
  std::string out;
  // Wraps the raw text as a JSON string to share the body's date rules and messages. Unlike the
  // integer and boolean parameters it is not trimmed, so a date with a leading space has 11
  // characters and is refused.
  if (!detail::read_date(detail::Json(std::string(raw)), parameter_loc(source, name), failures, out)) {
    throw RequestValidationError(std::move(failures));
  }
  return out;
}

}  // namespace korv::schemas
