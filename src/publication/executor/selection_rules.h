#pragma once
// The pure rules of shop, publish-account and product choice: identities, matching, the Asia
// option choice, the redirect message and the cleaning of titles and product names. White space
// is Unicode white space, folding is full case folding, cuts count code points.
#include <optional>
#include <string>
#include <vector>

namespace korv::publication {

// White space removed, then case folded.
std::string normalize_account_identity(const std::string& value);
// The identity of the part before the first "/" ("abc1 / 营销账号" -> "abc1").
std::string account_username_identity(const std::string& value);
// Full-width parentheses made ASCII, white space removed, case folded.
std::string normalize_shop_identity(const std::string& value);
// The shop name's identity is not empty and lies inside the text's identity.
bool shop_text_matches(const std::string& text, const std::string& shop_name);
// The two identities are equal and not empty.
bool shop_text_equals(const std::string& text, const std::string& shop_name);

struct AccountValues {
  std::string account_key;
  std::string account_name;
};

// Whole-value equality of identities, then of user-name identities; never containment.
bool account_matches_preferred(const AccountValues& selected, const std::string& preferred_key,
                               const std::string& preferred_name);
// A western option's text names the task's account (containment of the key, the name, or the
// name's part before "/").
bool account_text_matches(const std::string& option_text, const std::string& preferred_key,
                          const std::string& preferred_name);

struct AsiaAccountOption {
  bool visible = true;
  bool selectable = false;
  bool selected = false;
  std::string country_code;
  std::string group_text;
  std::string account_key;
  std::string account_name;
};
// The index of the option to choose: the saved key, else the saved name, else the first
// selectable option; none without a selectable option.
std::optional<std::size_t> choose_asia_account_option(const std::vector<AsiaAccountOption>& options,
                                                      const std::string& preferred_key,
                                                      const std::string& preferred_name);
// Key and name trimmed and cut to 500 characters; an empty name falls back to `text`.
AccountValues account_identity(const std::string& key, const std::string& name, const std::string& text = "");

// The shop menu entry to click among the entries' collapsed texts: the first whose identity
// equals the shop's, else the one entry that contains it; none when no entry contains it.
// Several containing entries and no equal one: PublicationAttentionError naming them.
std::optional<std::size_t> choose_shop_entry(const std::vector<std::string>& entries, const std::string& shop_name);
// The switcher text confirms the chosen entry: its identity equals the entry's, or it contains
// the shop's identity without containing another candidate's that also contains it.
bool shop_switch_confirmed(const std::string& switcher_text, const std::string& chosen_entry,
                           const std::vector<std::string>& candidates, const std::string& shop_name);

// Empty when host and path (trailing "/" dropped, query and fragment ignored) agree.
std::string asia_redirect_message(const std::string& expected_url, const std::string& actual_url);

std::string sanitize_publish_title(const std::string& title);
std::string sanitize_tiktok_product_name(const std::string& name);

}  // namespace korv::publication
