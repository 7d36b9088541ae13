// YAML is turned into plain JSON data at once (scalars kept as texts), so the rest of the
// executor reads one kind of value.
#include "generation/executor/selectors.h"

#include <cmath>

#include "generation/executor/errors.h"
#include "store/base/text.h"
#include "store/base/yaml_data.h"

namespace korv::generation {

namespace {

// A static value lets `lookup` return a reference for a missing key without it dangling.
const SelectorData& null_value() {
  static const SelectorData value = nullptr;
  return value;
}

// Walks one mapping level per dotted part: "mode.button" finds "mode", then "button" inside it.
// Lists can't be indexed, and a key that itself contains a dot can't be reached. A found reference
// points into `root`, so it must not outlive it.
const SelectorData& lookup(const SelectorData& root, const std::string& dotted) {
  const SelectorData* current = &root;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!current->is_object()) return null_value();
    auto it = current->find(part);
    if (it == current->end()) return null_value();
    current = &*it;
    if (dot == std::string::npos) return *current;
    start = dot + 1;
  }
}

}  // namespace

SelectorData parse_selectors(const std::string& yaml_text) {
  SelectorData document = yaml_data::parse(yaml_text, yaml_data::Scalars::text);
  if (!document.is_object()) throw std::runtime_error("页面选择器配置必须是 YAML 对象。");
  return document;
}

SelectorData load_selectors(const std::filesystem::path& path) {
  // With the error code overload, a failed file check ends in the same "not found" message instead
  // of a filesystem exception.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    throw std::runtime_error("未找到页面选择器配置：" + path.string());
  }
  SelectorData document = yaml_data::load_file(path, yaml_data::Scalars::text);
  if (!document.is_object()) throw std::runtime_error("页面选择器配置必须是 YAML 对象。");
  return document;
}

// Strings are returned directly because `dump` would put quotes around them. For lists and
// mappings, the replace handler substitutes invalid UTF-8 instead of throwing.
std::string scalar_text(const SelectorData& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_structured()) return value.dump(-1, ' ', false, SelectorData::error_handler_t::replace);
  return value.dump();
}

// A single text in place of a list gives an empty result; it isn't treated as a list of one.
std::vector<std::string> exact_texts_of(const SelectorData& section, const std::string& key) {
  std::vector<std::string> out;
  const SelectorData& list = lookup(section, key);
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

std::vector<std::string> trimmed_texts_of(const SelectorData& section, const std::string& key) {
  std::vector<std::string> out;
  const SelectorData& list = lookup(section, key);
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    std::string value = text::trim(scalar_text(entry));
    if (!value.empty()) out.push_back(value);
  }
  return out;
}

Selectors::Selectors(SelectorData data) : data_(std::move(data)) {}

const SelectorData& Selectors::at(const std::string& dotted) const { return lookup(data_, dotted); }

// A key written with a null value counts as absent.
bool Selectors::has(const std::string& dotted) const { return !at(dotted).is_null(); }

std::string Selectors::text(const std::string& dotted, const std::string& fallback) const {
  const SelectorData& value = at(dotted);
  if (value.is_null()) return fallback;
  return scalar_text(value);
}

// Only null or absence throws; an empty text is returned as it is.
std::string Selectors::required(const std::string& dotted) const {
  const SelectorData& value = at(dotted);
  if (value.is_null()) throw SelectorKeyError(dotted);
  return scalar_text(value);
}

// The minimum also applies to the fallback, so a fallback of 10 with a minimum of 30 gives 30.
long long Selectors::integer(const std::string& dotted, long long fallback, long long minimum) const {
  const SelectorData& value = at(dotted);
  long long number = fallback;
  if (!value.is_null()) {
    std::string written = text::trim(scalar_text(value));
    try {
      std::size_t used = 0;
      number = std::stoll(written, &used);
      // Text that the integer parse doesn't use up is read again as a real number and cut toward
      // zero: "2.9" gives 2 and "1e3" gives 1000. "12abc" leaves characters over in both parses
      // and is rejected.
      if (used != written.size()) {
        double real = std::stod(written, &used);
        if (used != written.size() || !std::isfinite(real)) throw std::invalid_argument(written);
        number = static_cast<long long>(std::trunc(real));
      }
    } catch (const std::logic_error&) {
      // Both invalid_argument and out_of_range derive from logic_error, so blank, malformed and
      // out-of-range values are reported under the key's name.
      throw SelectorKeyError(dotted);
    }
  }
  return number < minimum ? minimum : number;
}

std::vector<std::string> Selectors::exact_texts(const std::string& dotted) const {
  return exact_texts_of(data_, dotted);
}

std::vector<std::string> Selectors::trimmed_texts(const std::string& dotted) const {
  return trimmed_texts_of(data_, dotted);
}

// Only null is rejected; that the value is a mapping isn't checked here.
const SelectorData& Selectors::section(const std::string& name) const {
  const SelectorData& value = at(name);
  if (value.is_null()) throw SelectorKeyError(name);
  return value;
}

}  // namespace korv::generation
