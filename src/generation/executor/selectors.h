#pragma once
// The page-selector file: every selector, marker text and wait of the Doubao page, as plain data
// (YAML read without constructing objects, kept in file order), and one accessor that applies
// the file's defaults, minimums and list rules wherever a key is read.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace korv::generation {

using SelectorData = nlohmann::ordered_json;

// Reads the UTF-8 YAML file into a mapping of sections. Missing file: "未找到页面选择器配置：{path}";
// a document that is not a mapping: "页面选择器配置必须是 YAML 对象。". Scalars stay texts.
SelectorData load_selectors(const std::filesystem::path& path);
// The same for text already in memory (the path only names it in messages).
SelectorData parse_selectors(const std::string& yaml_text);

class Selectors {
 public:
  explicit Selectors(SelectorData data = SelectorData::object());

  const SelectorData& data() const { return data_; }
  // The value at a dotted key ("mode.button"), or null when any part is absent.
  const SelectorData& at(const std::string& dotted) const;
  bool has(const std::string& dotted) const;

  // A selector or text; "" when absent or null.
  std::string text(const std::string& dotted, const std::string& fallback = "") const;
  // The same, but an absent key is SelectorKeyError.
  std::string required(const std::string& dotted) const;
  // Whole-number reading; the fallback when absent; never below `minimum`.
  long long integer(const std::string& dotted, long long fallback, long long minimum) const;
  // Texts used exactly as written (quota, success and upload lists); entries that are not texts
  // are left out.
  std::vector<std::string> exact_texts(const std::string& dotted) const;
  // Every entry converted to text, trimmed, blank ones dropped.
  std::vector<std::string> trimmed_texts(const std::string& dotted) const;
  // A section that must exist (the `generation` section); SelectorKeyError otherwise.
  const SelectorData& section(const std::string& name) const;

 private:
  SelectorData data_;
};

// The same list rules applied to a section already taken out (the text signals get the
// `generation` section alone).
std::vector<std::string> exact_texts_of(const SelectorData& section, const std::string& key);
std::vector<std::string> trimmed_texts_of(const SelectorData& section, const std::string& key);
std::string scalar_text(const SelectorData& value);

}  // namespace korv::generation
