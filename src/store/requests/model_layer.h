#pragma once
// The declarative layer behind the request models; included only by the request-model sources beside it
// (and the fuzz target), so nlohmann/json.hpp stays out of the family headers.
//
// A model declares its members in order (JSON name, field, type, presence, limits) and then its
// model-level checks. Validation runs every member check and collects every failure; the model
// checks run only when all members passed, in declaration order, and the first failing one
// refuses. Members a model does not declare are ignored. A member left out keeps the value the
// struct was built with (its default), which is never checked against the member's limits.
#ifndef KORV_INTERNAL_STORE
#error "the request models' layer is internal to korv_store: include the store/requests/*_requests.h headers"
#endif
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/base/clock.h"
#include "store/requests/request_models.h"

namespace korv::schemas::detail {

using Json = nlohmann::json;

// What a model may need beyond the body: the date a left-out date member means ("today").
struct Context {
  std::string today;
};

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// A hand-written matcher with the pattern text the failure message names.
struct Pattern {
  const char* source;
  bool (*matches)(std::string_view);
};
// "^(?:[01]\d|2[0-3]):[0-5]\d$": two-digit hour 00 to 23, a colon, two-digit minute.
extern const Pattern kTimeOfDay;
// Exactly six ASCII decimal digits.
extern const Pattern kSixDigits;
// No control character (U+0000 to U+001F, U+007F): for members that name files or folders,
// where a NUL would cut the path short at the operating system.
extern const Pattern kPathText;

struct TextRule {
  bool required = false;
  std::size_t min = 0;  // code points
  std::size_t max = kNoLimit;
  const Pattern* pattern = nullptr;
};
struct IntRule {
  bool required = false;
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};
struct FlagRule {
  bool required = false;
};
struct ChoiceRule {
  bool required = false;
  std::vector<std::string> values;
};
struct IntChoiceRule {
  bool required = false;
  std::vector<std::int64_t> values;
};
struct DateRule {
  bool required = false;
  bool today_by_default = false;  // left out: the context's today
};
struct ListRule {
  bool required = false;
  std::size_t min = 0;  // items
  std::size_t max = kNoLimit;
};

void add_failure(Failures& failures, const Loc& loc, std::string type, std::string msg);

// Scalar readers: true and `out` set, or false with one failure at `loc`.
bool read_text(const Json& value, const TextRule& rule, const Loc& loc, Failures& failures, std::string& out);
bool read_int(const Json& value, const IntRule& rule, const Loc& loc, Failures& failures, int& out);
bool read_flag(const Json& value, const Loc& loc, Failures& failures, bool& out);
bool read_choice(const Json& value, const ChoiceRule& rule, const Loc& loc, Failures& failures, std::string& out);
bool read_int_choice(const Json& value, const IntChoiceRule& rule, const Loc& loc, Failures& failures, int& out);
bool read_date(const Json& value, const Loc& loc, Failures& failures, std::string& out);
// Checks the list's type and length; items are read by the caller.
bool read_list_shape(const Json& value, const ListRule& rule, const Loc& loc, Failures& failures);

// The request text as JSON, or throws RequestValidationError with the one failure at ["body"]
// that an empty, unreadable or null body gives.
Json parse_body_json(std::string_view body);
// As parse_body_json, and a body that is not an object is refused the same way.
Json parse_body_object(std::string_view body);

// A model check answers the refusal message, or nothing when the model passes. It may rewrite
// members; the route receives the rewritten values.
template <class T>
using ModelCheck = std::function<std::optional<std::string>(T&)>;

template <class T>
class Schema {
 public:
  explicit Schema(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  Schema& text(std::string key, std::string T::*field, TextRule rule = {}) {
    return scalar(std::move(key), field, rule.required,
                  [rule](const Json& v, const Loc& loc, Failures& f, std::string& out) {
                    return read_text(v, rule, loc, f, out);
                  });
  }
  Schema& text(std::string key, std::optional<std::string> T::*field, TextRule rule = {}) {
    return nullable(std::move(key), field, [rule](const Json& v, const Loc& loc, Failures& f, std::string& out) {
      return read_text(v, rule, loc, f, out);
    });
  }
  Schema& integer(std::string key, int T::*field, IntRule rule = {}) {
    return scalar(std::move(key), field, rule.required, [rule](const Json& v, const Loc& loc, Failures& f, int& out) {
      return read_int(v, rule, loc, f, out);
    });
  }
  Schema& integer(std::string key, std::optional<int> T::*field, IntRule rule = {}) {
    return nullable(std::move(key), field, [rule](const Json& v, const Loc& loc, Failures& f, int& out) {
      return read_int(v, rule, loc, f, out);
    });
  }
  Schema& flag(std::string key, bool T::*field, FlagRule rule = {}) {
    return scalar(std::move(key), field, rule.required,
                  [](const Json& v, const Loc& loc, Failures& f, bool& out) { return read_flag(v, loc, f, out); });
  }
  Schema& flag(std::string key, std::optional<bool> T::*field) {
    return nullable(std::move(key), field,
                    [](const Json& v, const Loc& loc, Failures& f, bool& out) { return read_flag(v, loc, f, out); });
  }
  Schema& one_of(std::string key, std::string T::*field, ChoiceRule rule) {
    return scalar(std::move(key), field, rule.required,
                  [rule](const Json& v, const Loc& loc, Failures& f, std::string& out) {
                    return read_choice(v, rule, loc, f, out);
                  });
  }
  Schema& one_of(std::string key, std::optional<std::string> T::*field, ChoiceRule rule) {
    return nullable(std::move(key), field, [rule](const Json& v, const Loc& loc, Failures& f, std::string& out) {
      return read_choice(v, rule, loc, f, out);
    });
  }
  Schema& one_of(std::string key, int T::*field, IntChoiceRule rule) {
    return scalar(std::move(key), field, rule.required, [rule](const Json& v, const Loc& loc, Failures& f, int& out) {
      return read_int_choice(v, rule, loc, f, out);
    });
  }
  Schema& date(std::string key, std::string T::*field, DateRule rule = {}) {
    members_.push_back(
        {std::move(key), [field, rule](const Json* v, T& out, Loc& loc, Failures& f, const Context& ctx) {
           if (v == nullptr) {
             if (rule.required) return missing(loc, f);
             if (rule.today_by_default) out.*field = ctx.today;
             return true;
           }
           return read_date(*v, loc, f, out.*field);
         }});
    return *this;
  }
  Schema& text_list(std::string key, std::vector<std::string> T::*field, ListRule list, TextRule item = {}) {
    members_.push_back(
        {std::move(key), [field, list, item](const Json* v, T& out, Loc& loc, Failures& f, const Context&) {
           if (v == nullptr) return list.required ? missing(loc, f) : true;
           if (!read_list_shape(*v, list, loc, f)) return false;
           std::vector<std::string> items(v->size());
           bool ok = true;
           for (std::size_t i = 0; i < v->size(); ++i) {
             loc.emplace_back(i);
             ok = read_text((*v)[i], item, loc, f, items[i]) && ok;
             loc.pop_back();
           }
           if (ok) out.*field = std::move(items);
           return ok;
         }});
    return *this;
  }
  // A list of nested models: each entry is validated as its own model (members, then its checks)
  // and any failure inside it, its own model checks included, is a failure of this member.
  template <class U>
  Schema& model_list(std::string key, std::type_identity_t<std::vector<U> T::*> field, const Schema<U>& item,
                     ListRule list) {
    members_.push_back(
        {std::move(key), [field, list, &item](const Json* v, T& out, Loc& loc, Failures& f, const Context& ctx) {
           if (v == nullptr) return list.required ? missing(loc, f) : true;
           if (!read_list_shape(*v, list, loc, f)) return false;
           std::vector<U> items(v->size());
           bool ok = true;
           for (std::size_t i = 0; i < v->size(); ++i) {
             loc.emplace_back(i);
             ok = item.validate((*v)[i], loc, f, ctx, items[i]) && ok;
             loc.pop_back();
           }
           if (ok) out.*field = std::move(items);
           return ok;
         }});
    return *this;
  }

  Schema& check(ModelCheck<T> model_check) {
    checks_.push_back(std::move(model_check));
    return *this;
  }

  // Validates one JSON value as this model at `loc`; true when `out` holds a valid model.
  bool validate(const Json& value, Loc& loc, Failures& failures, const Context& ctx, T& out) const {
    if (!value.is_object()) {
      add_failure(failures, loc, "model_type", "Input should be a valid dictionary or instance of " + name_);
      return false;
    }
    bool ok = true;
    for (const auto& member : members_) {
      const auto found = value.find(member.key);
      loc.emplace_back(member.key);
      ok = member.run(found == value.end() ? nullptr : &*found, out, loc, failures, ctx) && ok;
      loc.pop_back();
    }
    if (!ok) return false;
    for (const auto& model_check : checks_) {
      if (auto message = model_check(out)) {
        add_failure(failures, loc, "value_error", std::move(*message));
        return false;
      }
    }
    return true;
  }

  // The whole request: text to typed model, or RequestValidationError with every failure.
  T parse(std::string_view body, const Context& ctx) const {
    const Json object = parse_body_object(body);
    T out{};
    Failures failures;
    Loc loc{LocPart{std::string("body")}};
    if (!validate(object, loc, failures, ctx, out)) throw RequestValidationError(std::move(failures));
    return out;
  }
  T parse(std::string_view body) const { return parse(body, Context{format_local_date(system_clock()->now())}); }

 private:
  using Run = std::function<bool(const Json*, T&, Loc&, Failures&, const Context&)>;
  struct Member {
    std::string key;
    Run run;
  };

  static bool missing(const Loc& loc, Failures& failures) {
    add_failure(failures, loc, "missing", "Field required");
    return false;
  }

  // A member that is required or keeps its default when left out; null is a wrong type.
  template <class V, class Read>
  Schema& scalar(std::string key, V T::*field, bool required, Read read) {
    members_.push_back(
        {std::move(key), [field, required, read](const Json* v, T& out, Loc& loc, Failures& f, const Context&) {
           if (v == nullptr) return required ? missing(loc, f) : true;
           return read(*v, loc, f, out.*field);
         }});
    return *this;
  }
  // An absent-allowed member: left out or null both mean absent.
  template <class V, class Read>
  Schema& nullable(std::string key, std::optional<V> T::*field, Read read) {
    members_.push_back({std::move(key), [field, read](const Json* v, T& out, Loc& loc, Failures& f, const Context&) {
                          if (v == nullptr || v->is_null()) {
                            out.*field = std::nullopt;
                            return true;
                          }
                          V value{};
                          if (!read(*v, loc, f, value)) return false;
                          out.*field = std::move(value);
                          return true;
                        }});
    return *this;
  }

  std::string name_;
  std::vector<Member> members_;
  std::vector<ModelCheck<T>> checks_;
};

// Builds a model's schema once, on first use, thread-safely.
template <class T, class Declare>
const Schema<T>& declare_once(const char* name, Declare declare) {
  static const Schema<T> schema = [&] {
    Schema<T> s(name);
    declare(s);
    return s;
  }();
  return schema;
}

}  // namespace korv::schemas::detail
