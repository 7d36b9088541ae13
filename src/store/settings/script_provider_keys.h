#pragma once
// The script-provider key file "script-provider.json" in data/app: the API keys of the two
// chat-completions providers. The keys are secrets: they never go into the settings table, an
// answer or a log; the file is readable by its owner only from its first byte.
#include <filesystem>
#include <string>
#include <string_view>

namespace korv {

inline constexpr std::string_view SCRIPT_PROVIDER_KEY_FILE_NAME = "script-provider.json";
inline constexpr std::string_view DEEPSEEK_API_KEY = "deepseek_api_key";
inline constexpr std::string_view DOUBAO_API_KEY = "doubao_api_key";

class ScriptProviderKeyFile {
 public:
  // `app_root`: the data/app folder that holds the file.
  explicit ScriptProviderKeyFile(std::filesystem::path app_root);

  // `_script_provider_secret_path`
  const std::filesystem::path& path() const { return path_; }
  // `_read_script_provider_secret`: the stored text of one key, trimmed; empty when the file is
  // missing, unreadable, not a JSON object, or the value is not a text.
  std::string read(std::string_view key) const;
  // `_write_script_provider_secret`: sets one key, keeping every other key of the file, through a
  // temporary sibling and one rename. File-system errors propagate; the file keeps its earlier
  // content then.
  void write(std::string_view key, std::string_view value) const;

  std::string read_deepseek_api_key() const { return read(DEEPSEEK_API_KEY); }
  std::string read_doubao_api_key() const { return read(DOUBAO_API_KEY); }
  void write_deepseek_api_key(std::string_view api_key) const { write(DEEPSEEK_API_KEY, api_key); }
  void write_doubao_api_key(std::string_view api_key) const { write(DOUBAO_API_KEY, api_key); }

 private:
  std::filesystem::path app_root_;
  std::filesystem::path path_;
};

}  // namespace korv
