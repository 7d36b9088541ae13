// Settings reads and writes, the publishing switches, the built-in prompt upgrade and the LAN
// secrets, over a real store file.
#include "store/settings/repository_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "store/reference/builtin_texts.h"
#include "store/base/crypto.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/settings/script_provider_keys.h"
#include "support/temp_store.h"

namespace korv {
namespace {

using json = nlohmann::ordered_json;

// The members are built from one another in this order: the store, a repository over it, then the
// settings family. Times written through the repository are the fixed 2026-12-21T10:00:00, which
// the tests compare against.
class SettingsTest : public ::testing::Test {
 protected:
  test::TempStore store;
  SchedulerRepository repo = store.repository();
  SettingsFamily settings = repo.settings();

  // Plants raw text past the checks of update_settings. A new row gets the time 'x', which sets it
  // apart from rows written by the code under test; a replaced row keeps the time it had.
  void put(std::string_view key, std::string_view value) {
    store.exec("INSERT INTO settings (key, value, updated_at) VALUES (?, ?, 'x') "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               {key, value});
  }
  // nullopt means there is no row, which several rules below treat differently from an empty
  // value.
  std::optional<std::string> stored(std::string_view key) {
    auto rows = store.query("SELECT value FROM settings WHERE key = ?", {key});
    if (rows.empty()) return std::nullopt;
    return rows.front().text("value");
  }
  // Catches ValidationError alone, so any other exception still fails the test. "(accepted)"
  // stands for no refusal.
  std::string refusal(const schemas::SettingsUpdate& update) {
    try {
      settings.update_settings(update);
    } catch (const ValidationError& error) {
      return error.what();
    }
    return "(accepted)";
  }
  std::filesystem::path key_file() const { return store.root.app() / "script-provider.json"; }
};

TEST_F(SettingsTest, ANewStoreAnswersTheTwentyEightDefaultsInOrder) {
  const json expected = {
      {"default_duration_seconds", 10},
      {"default_aspect_ratio", "9:16"},
      {"default_videos_per_request", 1},
      {"default_global_prompt", std::string(DEFAULT_GLOBAL_PROMPT)},
      {"worker_poll_seconds", 30},
      {"max_active_profiles", 1},
      {"worker_execution_mode", "generate"},
      {"auto_queue_daily_enabled", false},
      {"auto_queue_daily_time", "02:00"},
      {"auto_queue_daily_at_time_only", true},
      {"generation_rest_every_tasks", 10},
      {"generation_rest_minutes", 30},
      {"captcha_rest_minutes", 60},
      {"lan_access_enabled", false},
      {"lan_access_password_configured", false},
      {"publishing_enabled", false},
      {"scheduled_publication_enabled", false},
      {"auto_quality_queue_enabled", false},
      {"quality_submission_delay_minutes", 0},
      {"quality_daily_limit_per_country", 5},
      {"western_quality_country_codes", {"US", "GB", "FR", "DE", "ES", "MX"}},
      {"default_publish_mode", "manual"},
      {"default_publish_slot", "evening"},
      {"default_publish_time", "20:00"},
      {"max_daily_publications_per_account", 3},
      {"script_generation_model", "cloud"},
      {"deepseek_api_key_configured", false},
      {"doubao_api_key_configured", false},
  };
  // Comparing the dumps of ordered JSON checks the key order and the number formatting as well as
  // the values.
  EXPECT_EQ(settings.get_settings().dump(), expected.dump());
}

// Country codes are trimmed, put in upper case, stripped of unknown entries and freed of
// duplicates: ["us", "XX", "US", "gb"] gives US and GB. Text that is not JSON gives an empty list,
// whereas valid JSON that is not a list gives the six defaults.
TEST_F(SettingsTest, StoredValuesAreParsedAndTheFourKeysClamped) {
  // Out-of-range numbers move to the nearest limit: 9 publications read as 5, and 1 reads as 2.
  // The delay is different inside its range, where 7 reads as 0 although 5 stays 5. Switches
  // accept "true" in any case, but "1" counts as off.
  const struct {
    const char* key;
    const char* stored;
    json read;
  } cases[] = {
      {"quality_submission_delay_minutes", "7", 0},
      {"quality_submission_delay_minutes", "30", 10},
      {"quality_submission_delay_minutes", "-3", 0},
      {"quality_submission_delay_minutes", "5", 5},
      {"max_daily_publications_per_account", "9", 5},
      {"max_daily_publications_per_account", "1", 2},
      {"default_videos_per_request", "3", 2},
      {"default_videos_per_request", "0", 1},
      {"quality_daily_limit_per_country", "0", 1},
      {"quality_daily_limit_per_country", "99", 50},
      {"worker_poll_seconds", "1", 1},  // not clamped on read
      {"captcha_rest_minutes", " 900 ", 900},
      {"western_quality_country_codes", "not json", json::array()},
      {"western_quality_country_codes", R"(["us", "XX", "US", "gb"])", {"US", "GB"}},
      {"western_quality_country_codes", R"([" fr ", "", 5, "fr"])", {"FR"}},
      {"western_quality_country_codes", R"({"US": 1})", {"US", "GB", "FR", "DE", "ES", "MX"}},
      {"western_quality_country_codes", "[]", json::array()},
      {"default_publish_mode", "scheduled_fill", "scheduled_publish"},
      {"default_publish_mode", "scheduled_auto", "scheduled_publish"},
      {"default_publish_mode", "manual", "manual"},
      {"auto_queue_daily_enabled", "TRUE", true},
      {"auto_queue_daily_enabled", "1", false},
      {"auto_queue_daily_at_time_only", "False", false},
      {"script_generation_model", "gpt", "gpt"},
      {"lan_access_password_configured", "True", false},  // derived, never read from its own row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    put(c.key, c.stored);
    EXPECT_EQ(settings.get_settings()[c.key], c.read);
    // Empties the table so that the next row is read against defaults alone.
    store.exec("DELETE FROM settings");
  }
}

// Without a stored row the switch is on as soon as an enterprise profile exists. Once a row exists
// it decides alone, in both directions.
TEST_F(SettingsTest, PublishingIsDerivedUntilWritten) {
  EXPECT_FALSE(settings.publishing_enabled());
  store.exec("INSERT INTO enterprise_profiles (id, name, local_path, created_at, updated_at) "
             "VALUES ('e1', 'main', 'tiktok-shop-profiles/main', 'x', 'x')");
  EXPECT_TRUE(settings.publishing_enabled());
  // The profile is still there, so this shows that an explicit "False" beats the derived value.
  put("publishing_enabled", "False");
  EXPECT_FALSE(settings.publishing_enabled());
  put("publishing_enabled", "true");
  EXPECT_TRUE(settings.publishing_enabled());
}

// A stored "False" is a decision that must survive this call; only the absence of a row lets it
// write.
TEST_F(SettingsTest, EnsurePublishingWritesOnlyWhenNeverWritten) {
  settings.ensure_publishing_enabled();
  EXPECT_EQ(stored("publishing_enabled"), "true");
  put("publishing_enabled", "False");
  settings.ensure_publishing_enabled();
  EXPECT_EQ(stored("publishing_enabled"), "False");
}

TEST_F(SettingsTest, AnUpdateWritesEveryPublicKeyAsText) {
  schemas::SettingsUpdate update;
  update.default_global_prompt = "自己的提示词";
  update.auto_queue_daily_enabled = true;
  update.western_quality_country_codes = {"US", "GB"};
  update.default_publish_mode = "scheduled_publish";  // refused while scheduled publication is off
  const json answer = settings.update_settings(update);

  // Fields the update leaves alone are written too, with their defaults. Switches become "True" or
  // "False", and the country list is JSON text with a blank after the comma.
  const std::pair<const char*, const char*> rows[] = {
      {"default_duration_seconds", "10"},       {"default_global_prompt", "自己的提示词"},
      {"auto_queue_daily_enabled", "True"},     {"auto_queue_daily_at_time_only", "True"},
      {"lan_access_enabled", "False"},          {"publishing_enabled", "False"},
      {"western_quality_country_codes", R"(["US", "GB"])"},
      {"default_publish_mode", "manual"},       {"script_generation_model", "cloud"},
  };
  for (const auto& [key, value] : rows) EXPECT_EQ(stored(key), value) << key;
  // The 28 answered keys less the three derived "_configured" flags leave 25 rows, all stamped
  // with the repository's time.
  EXPECT_EQ(store.query("SELECT key FROM settings WHERE updated_at = '2026-12-21T10:00:00'").size(), 25u);
  EXPECT_EQ(answer.dump(), settings.get_settings().dump());
  // The refused mode raises no error: it is stored and answered as "manual".
  EXPECT_EQ(answer["default_publish_mode"], "manual");

  // The same update passes once it also turns scheduled publication on, so the mode is judged by
  // the switch in the update itself.
  update.scheduled_publication_enabled = true;
  EXPECT_EQ(settings.update_settings(update)["default_publish_mode"], "scheduled_publish");
}

TEST_F(SettingsTest, PasswordRulesRefuseWithoutWritingAnything) {
  const auto before = store.query("SELECT * FROM settings ORDER BY key");
  schemas::SettingsUpdate short_password;
  // Nine characters as typed but five after trimming, one below the minimum of six.
  short_password.lan_access_password = "  12345  ";
  // A valid change beside the bad password. It must not be stored either, which the comparison of
  // the whole table below proves.
  short_password.worker_poll_seconds = 99;
  EXPECT_EQ(refusal(short_password), "局域网访问密码至少需要 6 个字符");

  schemas::SettingsUpdate enable_without_password;
  // Refused because this update brings no password and the store has none yet.
  enable_without_password.lan_access_enabled = true;
  EXPECT_EQ(refusal(enable_without_password), "开启局域网访问前，请先设置至少 6 个字符的共享访问密码");
  const auto after = store.query("SELECT * FROM settings ORDER BY key");
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].values(), before[i].values());

  // Enabling in the same update that first sets a password is fine, and later without one too.
  enable_without_password.lan_access_password = "口令口令口令";
  EXPECT_TRUE(settings.update_settings(enable_without_password)["lan_access_enabled"].get<bool>());
  // An empty password field means no change, so the verifier stored a moment ago still allows LAN
  // access.
  enable_without_password.lan_access_password.clear();
  EXPECT_EQ(refusal(enable_without_password), "(accepted)");
}

TEST_F(SettingsTest, ANewPasswordIsStoredAsAVerifierAndLogsEverySessionOut) {
  // Opened before the password changes, to show that sessions under the old state end with it.
  settings.create_lan_access_session("token-a");
  settings.create_lan_access_session("token-b");
  schemas::SettingsUpdate update;
  update.lan_access_password = "  secret1  ";
  EXPECT_TRUE(settings.update_settings(update)["lan_access_password_configured"].get<bool>());

  const std::string verifier = stored(LAN_ACCESS_PASSWORD_HASH_KEY).value_or("");
  // 32 hex digits are 16 bytes and 64 are 32 bytes, joined by a colon.
  EXPECT_TRUE(std::regex_match(verifier, std::regex("[0-9a-f]{32}:[0-9a-f]{64}"))) << verifier;
  EXPECT_EQ(verifier.find("secret1"), std::string::npos);
  EXPECT_FALSE(settings.has_lan_access_session("token-a"));
  EXPECT_FALSE(settings.has_lan_access_session("token-b"));

  // Blanks are trimmed when a password is set but not when it is typed at login, so the padded
  // form that was saved above is itself refused.
  const std::pair<const char*, bool> logins[] = {
      {"secret1", true}, {"  secret1  ", false}, {"secret2", false}, {"", false}};
  for (const auto& [typed, accepted] : logins) EXPECT_EQ(settings.verify_lan_access_password(typed), accepted) << typed;

  // The same password again gets a fresh salt.
  settings.update_settings(update);
  EXPECT_NE(stored(LAN_ACCESS_PASSWORD_HASH_KEY), verifier);
  EXPECT_TRUE(settings.verify_lan_access_password("secret1"));
}

// The first check runs with no verifier stored at all. The rest cover a missing colon, letters
// outside hex on either side, halves of odd length and two empty halves; each must answer false
// and not throw.
TEST_F(SettingsTest, DamagedVerifiersNeverAccept) {
  EXPECT_FALSE(settings.verify_lan_access_password("secret1"));
  for (const char* damaged : {"", "no-colon", "zz:00", "00:zz", "abc:def", ":"}) {
    put(LAN_ACCESS_PASSWORD_HASH_KEY, damaged);
    EXPECT_FALSE(settings.verify_lan_access_password("secret1")) << damaged;
  }
}

TEST_F(SettingsTest, LanSessionsAreKeptOnlyAsTheirHash) {
  EXPECT_FALSE(settings.has_lan_access_session(""));
  settings.create_lan_access_session("tok-123");
  // Creating the same token twice must neither fail nor add a row, as the count below shows.
  settings.create_lan_access_session("tok-123");
  auto rows = store.query("SELECT session_hash, created_at FROM lan_access_sessions");
  ASSERT_EQ(rows.size(), 1u);
  // The table holds the SHA-256 of the token as hex, so the token cannot be read back from the
  // database.
  EXPECT_EQ(rows[0].text("session_hash"), sha256_hex("tok-123"));
  EXPECT_EQ(rows[0].text("created_at"), "2026-12-21T10:00:00");
  EXPECT_TRUE(settings.has_lan_access_session("tok-123"));
  EXPECT_FALSE(settings.has_lan_access_session("tok-124"));
  // An empty token must delete nothing, least of all the session that exists.
  settings.delete_lan_access_session("");
  EXPECT_TRUE(settings.has_lan_access_session("tok-123"));
  settings.delete_lan_access_session("tok-123");
  EXPECT_FALSE(settings.has_lan_access_session("tok-123"));
}

TEST_F(SettingsTest, ProviderKeysGoToTheKeyFileAndNeverIntoTheDatabase) {
  // The foreign key "other" has to outlive both updates below.
  atomic_write_file(key_file(), R"({"other": "kept"})", FileSecrecy::owner_only);
  schemas::SettingsUpdate update;
  update.deepseek_api_key = "  sk-deep-1  ";
  json answer = settings.update_settings(update);
  EXPECT_TRUE(answer["deepseek_api_key_configured"].get<bool>());
  EXPECT_FALSE(answer["doubao_api_key_configured"].get<bool>());

  // An empty key field leaves the stored key alone, so an update can set one provider without
  // knowing the other's key.
  update.deepseek_api_key.clear();
  update.doubao_api_key = "ark-2";
  answer = settings.update_settings(update);
  EXPECT_TRUE(answer["deepseek_api_key_configured"].get<bool>());
  EXPECT_TRUE(answer["doubao_api_key_configured"].get<bool>());

  const json file = json::parse(read_file_bytes(key_file()));
  // Order counts here as well: "other" keeps its place and the two keys follow in the order they
  // were written. The blanks around the first key are gone.
  EXPECT_EQ(file.dump(), json({{"other", "kept"}, {"deepseek_api_key", "sk-deep-1"}, {"doubao_api_key", "ark-2"}}).dump());
  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  for (const Row& row : store.query("SELECT key, value FROM settings")) {
    EXPECT_EQ(row.text("value").find("sk-deep"), std::string::npos) << row.text("key");
    EXPECT_EQ(row.text("value").find("ark-2"), std::string::npos) << row.text("key");
    // This also rules out rows for the "_configured" flags, whose names contain "api_key"; they
    // are worked out from the key file when settings are read.
    EXPECT_EQ(row.text("key").find("api_key"), std::string::npos) << row.text("key");
  }
  EXPECT_EQ(answer.dump().find("sk-deep"), std::string::npos);
}

// The database rows are stored before the key file is written, and a failure there does not take
// them back. A caller that sees the exception must not assume that nothing changed.
TEST_F(SettingsTest, AKeyFileThatCannotBeWrittenFailsAfterTheSettingsWereStored) {
  // A file cannot replace a folder of the same name, which makes the write fail whatever rights
  // the test runs with.
  std::filesystem::create_directories(key_file());  // a folder in the file's place
  schemas::SettingsUpdate update;
  update.worker_poll_seconds = 45;
  update.deepseek_api_key = "sk-1";
  EXPECT_ANY_THROW(settings.update_settings(update));
  EXPECT_EQ(stored("worker_poll_seconds"), "45");
}

// The marker decides first. Without one, any prompt is replaced, even an operator's own. With an
// old one, only a missing, empty or earlier built-in text is replaced. With the current one
// nothing is touched, not even an empty or missing prompt.
TEST_F(SettingsTest, BuiltInPromptUpgradeReplacesOnlyBuiltInOrMissingTexts) {
  const std::string current(DEFAULT_GLOBAL_PROMPT_REVISION);
  const std::string builtin(DEFAULT_GLOBAL_PROMPT);
  const struct {
    std::optional<std::string> revision;
    std::optional<std::string> prompt;
    bool upgraded;
    std::optional<std::string> final_prompt;
  } cases[] = {
      {std::nullopt, std::nullopt, true, builtin},
      {std::nullopt, "运营自己写的提示词", true, builtin},
      {"old-tag", std::string(PREVIOUS_DEFAULT_GLOBAL_PROMPT), true, builtin},
      {"old-tag", std::string(LEGACY_DEFAULT_GLOBAL_PROMPT), true, builtin},
      {"old-tag", "", true, builtin},
      {"old-tag", std::nullopt, true, builtin},
      {"old-tag", "运营自己写的提示词", false, "运营自己写的提示词"},
      {current, "", false, ""},
      {current, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision.value_or("(no marker)") + " / " + c.prompt.value_or("(no prompt)"));
    store.exec("DELETE FROM settings");
    if (c.revision) put(DEFAULT_GLOBAL_PROMPT_REVISION_KEY, *c.revision);
    if (c.prompt) put("default_global_prompt", *c.prompt);
    EXPECT_EQ(settings.force_current_default_global_prompt(), c.upgraded);
    EXPECT_EQ(stored("default_global_prompt"), c.final_prompt);
    // The marker becomes current even when the operator's text was kept, so that text is not
    // examined again on later calls.
    EXPECT_EQ(stored(DEFAULT_GLOBAL_PROMPT_REVISION_KEY), current);
    // A second call finds the current marker and changes nothing.
    EXPECT_FALSE(settings.force_current_default_global_prompt());
  }
}

TEST_F(SettingsTest, BuiltInPromptsAreThreeParagraphs) {
  for (std::string_view prompt : {DEFAULT_GLOBAL_PROMPT, LEGACY_DEFAULT_GLOBAL_PROMPT, PREVIOUS_DEFAULT_GLOBAL_PROMPT}) {
    std::size_t breaks = 0;
    // Each search resumes two characters on, past the break just counted: "a\n\nb\n\nc" gives 2
    // breaks and so three paragraphs.
    for (std::size_t at = prompt.find("\n\n"); at != std::string_view::npos; at = prompt.find("\n\n", at + 2)) ++breaks;
    EXPECT_EQ(breaks, 2u);
    // Needed beside the count, because four newlines in a row would count as two breaks while
    // separating only two paragraphs.
    EXPECT_EQ(prompt.find("\n\n\n"), std::string_view::npos);
  }
  // If the two older texts were equal, their separate rows in the upgrade test would check the
  // same thing twice.
  EXPECT_NE(LEGACY_DEFAULT_GLOBAL_PROMPT, PREVIOUS_DEFAULT_GLOBAL_PROMPT);
}

}  // namespace
}  // namespace korv
