/*
 * Decides which shop, account and product name a run works with, using strings alone and no
 * browser. Values are first reduced to an identity without white space and case, and the matchers
 * compare identities by equality or by containment. Equality is tried before containment where
 * both are possible, and a choice between several shops is refused with an error instead of
 * guessed. Empty names match nothing. The title and product name cleaners are separate from this,
 * and the product name rules are repeated in the page script PRODUCT_NAME_GUARD.
 */
#include "publication/executor/selection_rules.h"

#include <regex>

#include "publication/executor/errors.h"
#include "publication/executor/message_text.h"
#include "store/base/text.h"
#include "store/base/unicode.h"

namespace korv::publication {

namespace {

// `from` must not be empty, or the loop would not end. Searching resumes after the inserted text,
// so a replacement that contains `from` is not replaced again.
std::string replace_all(std::string value, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = value.find(from, pos)) != std::string::npos) {
    value.replace(pos, from.size(), to);
    pos += to.size();
  }
  return value;
}

// Without a slash, find gives npos and substr returns the whole value.
std::string before_slash(const std::string& value) { return value.substr(0, value.find('/')); }

// An empty needle would be found in every string, so it is refused here; otherwise a task without
// a name would match any option.
bool contains(const std::string& haystack, const std::string& needle) {
  return !needle.empty() && haystack.find(needle) != std::string::npos;
}

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Used after NFKD, where "é" has become "e" plus a combining mark: the mark's bytes are dropped
// and "e" stays.
std::string ascii_only(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

// Runs of characters other than ASCII letters and digits become one space; trimmed.
std::string ascii_words(const std::string& value) {
  std::string out;
  bool gap = false;
  for (char c : value) {
    if (is_ascii_alnum(c)) {
      if (gap && !out.empty()) out += ' ';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

// These letters have no Unicode decomposition, so NFKD would leave them whole and they would count
// as non-Latin.
std::string latin_form(const std::string& value) {
  std::string out = value;
  for (const auto& [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
           {"æ", "ae"}, {"Æ", "AE"}, {"œ", "oe"}, {"Œ", "OE"}, {"ß", "ss"}, {"ẞ", "SS"}}) {
    out = replace_all(out, from, to);
  }
  return out;
}

// Must stay equal to the `unsupported` class in PRODUCT_NAME_GUARD, or the page and the executor
// would clean the same name differently.
bool is_unsupported_symbol(char32_t c) {
  return c == U'&' || c == U'・' || c == 0x200D || c == 0xFE0E || c == 0xFE0F || (c >= 0x1F000 && c <= 0x1FAFF) ||
         (c >= 0x2600 && c <= 0x27BF);
}

struct Url {
  std::string host;
  std::string path;
};

// Reduces a URL to a lower-case host without user or port, and a path without trailing slashes:
// "u@Host:443/a/b/?x=1" gives "host" and "/a/b". The path keeps its case.
Url parse_url(const std::string& url) {
  Url out;
  std::string rest = url;
  auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  // Query and fragment go first, so that a slash inside them is not taken for the start of the
  // path.
  auto end = rest.find_first_of("?#");
  if (end != std::string::npos) rest = rest.substr(0, end);
  auto slash = rest.find('/');
  std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  out.path = slash == std::string::npos ? "" : rest.substr(slash);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  auto colon = authority.rfind(':');
  // A bracketed IPv6 host contains colons of its own, so such an authority is kept whole, port
  // included.
  if (colon != std::string::npos && authority.find(']') == std::string::npos) authority = authority.substr(0, colon);
  out.host = text::to_lower_ascii(authority);
  while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  return out;
}

}  // namespace

std::string normalize_account_identity(const std::string& value) { return unicode::casefold(without_whitespace(value)); }

std::string account_username_identity(const std::string& value) {
  return normalize_account_identity(before_slash(text::sanitize_utf8(value)));
}

std::string normalize_shop_identity(const std::string& value) {
  std::string ascii = replace_all(replace_all(text::sanitize_utf8(value), "（", "("), "）", ")");
  return unicode::casefold(without_whitespace(ascii));
}

bool shop_text_matches(const std::string& text_value, const std::string& shop_name) {
  return contains(normalize_shop_identity(text_value), normalize_shop_identity(shop_name));
}

// An empty shop name equals nothing, not even an empty text.
bool shop_text_equals(const std::string& text_value, const std::string& shop_name) {
  std::string wanted = normalize_shop_identity(shop_name);
  return !wanted.empty() && normalize_shop_identity(text_value) == wanted;
}

bool account_matches_preferred(const AccountValues& selected, const std::string& preferred_key,
                               const std::string& preferred_name) {
  // Key and name are compared crosswise, so a saved name may match the selected key and the other
  // way round.
  std::vector<std::string> selected_ids = {normalize_account_identity(selected.account_key),
                                           normalize_account_identity(selected.account_name)};
  for (const auto& preferred : {preferred_key, preferred_name}) {
    std::string wanted = normalize_account_identity(preferred);
    if (wanted.empty()) continue;
    for (const auto& id : selected_ids) {
      if (id == wanted) return true;
    }
  }
  // The second pass compares the part before the slash: "abc1 / 营销账号" matches a saved "abc1",
  // while "abc12" does not.
  std::vector<std::string> preferred_users = {account_username_identity(preferred_key),
                                              account_username_identity(preferred_name)};
  for (const auto& selected_value : {selected.account_key, selected.account_name}) {
    std::string user = account_username_identity(selected_value);
    if (user.empty()) continue;
    for (const auto& wanted : preferred_users) {
      if (!wanted.empty() && wanted == user) return true;
    }
  }
  return false;
}

// Looser than account_matches_preferred, since the option's text carries more than the account's
// name.
bool account_text_matches(const std::string& option_text, const std::string& preferred_key,
                          const std::string& preferred_name) {
  std::string haystack = normalize_account_identity(option_text);
  return contains(haystack, normalize_account_identity(preferred_key)) ||
         contains(haystack, normalize_account_identity(text::trim(preferred_name))) ||
         contains(haystack, account_username_identity(preferred_name));
}

// Needs two loops because a key outranks a name wherever it stands: with a name match at 0 and a
// key match at 1, the result is 1. Options that are not selectable are passed over throughout.
std::optional<std::size_t> choose_asia_account_option(const std::vector<AsiaAccountOption>& options,
                                                      const std::string& preferred_key,
                                                      const std::string& preferred_name) {
  std::string key = normalize_account_identity(preferred_key);
  std::string name = normalize_account_identity(preferred_name);
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (!options[i].selectable) continue;
    if (!first) first = i;
    if (!key.empty() && normalize_account_identity(options[i].account_key) == key) return i;
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].selectable && !name.empty() && normalize_account_identity(options[i].account_name) == name) return i;
  }
  return first;
}

AccountValues account_identity(const std::string& key, const std::string& name, const std::string& text_value) {
  AccountValues out;
  out.account_key = text::cut(text::trim(text::sanitize_utf8(key)), 500);
  out.account_name = text::cut(text::trim(text::sanitize_utf8(name)), 500);
  if (out.account_name.empty()) out.account_name = text::cut(text::trim(text::sanitize_utf8(text_value)), 500);
  return out;
}

// An equal entry wins even after containing ones were collected: for "Shop", the entries "Shop UK"
// and "Shop" give index 1. An empty shop name gives none.
std::optional<std::size_t> choose_shop_entry(const std::vector<std::string>& entries, const std::string& shop_name) {
  std::vector<std::size_t> containing;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (shop_text_equals(entries[i], shop_name)) return i;
    if (shop_text_matches(entries[i], shop_name)) containing.push_back(i);
  }
  if (containing.empty()) return std::nullopt;
  if (containing.size() == 1) return containing.front();
  // "Shop" against "Shop UK" and "Shop DE": either would post into the wrong shop.
  std::string names;
  for (std::size_t i : containing) {
    if (!names.empty()) names += "、";
    names += text::cut(entries[i], 160);
  }
  throw PublicationAttentionError("TikTok 店铺菜单中有多个店铺包含任务店铺名称“" + text::trim(shop_name) +
                                  "”，当前可选：" + names);
}

// With shop and chosen entry "Shop UK" and another candidate "Shop UK 2", the switcher text "Shop
// UK 2 ▾" contains the other's identity and is not confirmed.
bool shop_switch_confirmed(const std::string& switcher_text, const std::string& chosen_entry,
                           const std::vector<std::string>& candidates, const std::string& shop_name) {
  if (shop_text_equals(switcher_text, chosen_entry)) return true;
  if (!shop_text_matches(switcher_text, shop_name)) return false;
  std::string chosen = normalize_shop_identity(chosen_entry);
  for (const auto& other : candidates) {
    std::string id = normalize_shop_identity(other);
    if (id == chosen || !shop_text_matches(other, shop_name)) continue;
    if (contains(normalize_shop_identity(switcher_text), id)) return false;
  }
  return true;
}

std::string asia_redirect_message(const std::string& expected_url, const std::string& actual_url) {
  Url expected = parse_url(expected_url);
  Url actual = parse_url(actual_url);
  if (expected.host == actual.host && expected.path == actual.path) return "";
  return "亚洲发布入口被 TikTok 重定向，未到达“带货视频”页面：期望路径 " + (expected.path.empty() ? "/" : expected.path) +
         "，实际路径 " + (actual.path.empty() ? "/" : actual.path);
}

// Characters are removed, not replaced by a space, and inner spaces are not collapsed: "A&B - C"
// becomes "AB  C" with two spaces.
std::string sanitize_publish_title(const std::string& title) {
  std::string out = text::sanitize_utf8(title);
  for (const char* removed : {"&", "・", "-"}) out = replace_all(out, removed, "");
  return text::trim(out);
}

// Names whose letters all reduce to ASCII become plain words: "Crème &amp; Spa" gives "Creme Spa".
// One other letter keeps the original script: "面霜 & Cream" gives "面霜 Cream".
std::string sanitize_tiktok_product_name(const std::string& name) {
  static const std::regex AMPERSAND_ENTITY("&(amp|#0*38|#x0*26);?", std::regex::icase);
  // Entities are decoded before the symbols are handled, otherwise "&amp;" would leave the word
  // "amp" in the name. NFKC also turns full-width letters into ASCII ones.
  std::string source = unicode::nfkc(std::regex_replace(text::sanitize_utf8(name), AMPERSAND_ENTITY, "&"));
  std::string latin = latin_form(source);

  bool non_latin = false;
  std::size_t pos = 0;
  while (pos < latin.size() && !non_latin) {
    std::size_t start = pos;
    char32_t c = text::decode_at(latin, pos);
    // Digits, marks and punctuation do not decide the script; only letters do.
    if (!unicode::is_letter(c)) continue;
    std::string decomposed = ascii_only(unicode::nfkd(latin.substr(start, pos - start)));
    bool has_letter = false;
    for (char d : decomposed) has_letter = has_letter || ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'));
    non_latin = !has_letter;
  }
  if (!non_latin) {
    std::string candidate = ascii_words(ascii_only(unicode::nfkd(latin)));
    // A name without ASCII letters or digits, such as "!!!", leaves no candidate and goes on to
    // the second way, which keeps it.
    if (!candidate.empty()) return candidate;
  }

  std::string out;
  bool gap = false;
  pos = 0;
  // Works on `source`, not `latin`, so "æ" stays as written in a name of mixed script. A run of
  // symbols and spaces becomes one space, with none at either end.
  while (pos < source.size()) {
    std::size_t start = pos;
    char32_t c = text::decode_at(source, pos);
    if (is_unsupported_symbol(c) || text::is_unicode_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(source, start, pos - start);
  }
  return out;
}

}  // namespace korv::publication
