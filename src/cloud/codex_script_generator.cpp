// The Codex command-line agent as a script generator: one child process per call, run from an
// argument list in a temporary folder of its own, the instruction on its standard input and the
// answer in a file the agent writes.
#include <system_error>

#include "cloud/script_generators.h"
#include "cloud/script_instructions.h"
#include "platform/process.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/base/ids.h"
#include "store/base/text.h"

namespace korv::cloud {

namespace fs = std::filesystem;

namespace {

// The limit counts code points, not bytes, so a message in Chinese is cut between characters and
// stays valid UTF-8.
constexpr std::size_t DETAIL_CODE_POINTS = 500;

// The temporary folder of one run, removed with everything in it however the run ends.
class RunFolder {
 public:
  RunFolder(const fs::path& runtime_root, const std::string& prefix) {
    fs::create_directories(runtime_root);
    // A name that is already taken makes create_directory return false without an error code, so
    // the loop draws another random name. A real failure sets the code and throws instead of
    // looping forever. Either way the constructor ends with a folder that this run alone created.
    for (;;) {
      path_ = runtime_root / (prefix + random_hex(8));
      std::error_code ec;
      if (fs::create_directory(path_, ec)) return;
      if (ec) throw fs::filesystem_error("cannot create the agent's folder", path_, ec);
    }
  }
  // A destructor must not throw, so a folder that can't be fully removed is left behind without a
  // word.
  ~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Keeps the end of the text: with 700 code points and a count of 500, the loop steps over the
// first 200 and the rest is returned. Callers pass sanitized text, so every step lands on a
// character boundary.
std::string last_code_points(const std::string& text, std::size_t count) {
  const std::size_t total = korv::text::length(text);
  if (total <= count) return text;
  std::size_t pos = 0;
  for (std::size_t skipped = 0; skipped < total - count; ++skipped) korv::text::decode_at(text, pos);
  return text.substr(pos);
}

}  // namespace

// The texts that tell a single run from a batch run.
struct CodexRunTexts {
  const char* folder_prefix;
  const char* output_name;
  const char* timed_out;
  const char* failed;
  const char* no_output;
};

namespace {

constexpr CodexRunTexts SINGLE_RUN{"codex-script-", "script.txt", "Codex 脚本生成超时，请稍后重试",
                                   "Codex 脚本生成失败：", "Codex 未返回脚本结果"};
constexpr CodexRunTexts BATCH_RUN{"codex-script-batch-", "scripts.json", "Codex 批量脚本生成超时，请稍后重试",
                                  "Codex 批量脚本生成失败：", "Codex 未返回批量脚本结果"};

fs::path codex_executable() {
  auto found = platform::find_on_path(std::string(CODEX_EXECUTABLE));
  if (!found) throw ScriptGeneratorError("未找到 Codex CLI。请安装并登录 Codex 后重试");
  return *found;
}

// The agent is looked for first, so a missing agent is reported even when the images are missing
// too. The path found is dropped; run looks it up again for the launch.
void require_agent_and_images(const std::vector<fs::path>& image_paths) {
  codex_executable();
  if (image_paths.empty()) throw ValidationError(std::string(MESSAGE_NO_REFERENCE_IMAGES));
}

}  // namespace

CodexScriptGenerator::CodexScriptGenerator(fs::path runtime_root, std::chrono::milliseconds limit)
    : runtime_root_(std::move(runtime_root)), limit_(limit) {}

// Every failure of the agent leaves here as a ScriptGeneratorError worded by `texts`. The result
// is trimmed, so an answer of white space alone comes back empty, and the caller decides what that
// means.
std::string CodexScriptGenerator::run(const std::vector<fs::path>& image_paths, const std::string& instruction,
                                      const CodexRunTexts& texts) const {
  const auto executable = codex_executable();
  RunFolder folder(runtime_root_, texts.folder_prefix);
  const fs::path output = folder.path() / texts.output_name;

  platform::SpawnOptions options;
  // The path after --output-last-message must be the one checked and read below, since the answer
  // is taken from that file and not from standard output.
  options.argv = {executable.string(), "exec", "--ephemeral", "--ignore-user-config", "--ignore-rules",
                  "--sandbox", "read-only", "--skip-git-repo-check", "--cd", folder.path().string(),
                  "--output-last-message", output.string()};
  for (const auto& image : image_paths) {
    options.argv.push_back("--image");
    options.argv.push_back(image.string());
  }
  options.working_directory = folder.path();
  options.standard_input = instruction;

  platform::CapturedRun result;
  try {
    result = platform::run_captured(options, limit_);
  } catch (const std::system_error& error) {
    // The child could not be run at all, for example because the system refused to start it. The
    // system's message is sanitized because it may not be UTF-8.
    throw ScriptGeneratorError(std::string(texts.failed) + korv::text::sanitize_utf8(error.what()));
  }
  // A run without an exit code counts as timed out. This check has to come before the code is
  // dereferenced.
  if (!result.exit_code) throw ScriptGeneratorError(texts.timed_out);
  if (*result.exit_code != 0) {
    // Standard output is consulted only when standard error is entirely empty. If the chosen text
    // trims to nothing, the message falls back to the hint about the login state.
    const std::string& said = result.standard_error.empty() ? result.standard_output : result.standard_error;
    const std::string detail =
        last_code_points(single_line(korv::text::trim(korv::text::sanitize_utf8(said))), DETAIL_CODE_POINTS);
    throw ScriptGeneratorError(std::string(texts.failed) + (detail.empty() ? "请检查 Codex 登录状态" : detail));
  }
  std::error_code ec;
  // An exit code of 0 doesn't prove that an answer was written. With the error code passed in, a
  // failed lookup also counts as no output and doesn't throw.
  if (!fs::is_regular_file(output, ec)) throw ScriptGeneratorError(texts.no_output);
  return korv::text::trim(korv::text::sanitize_utf8(read_file_bytes(output)));
}

std::string CodexScriptGenerator::do_generate(const std::vector<fs::path>& image_paths, const std::string& base_prompt,
                                              const std::string& country, const std::string& language,
                                              const std::string& creative_brief, const ScriptRequestScope&) {
  require_agent_and_images(image_paths);
  auto script = run(image_paths, build_script_instruction(base_prompt, country, language, creative_brief),
                    SINGLE_RUN);
  if (script.empty()) throw ScriptGeneratorError("Codex 未返回有效拍摄脚本");
  return script;
}

std::vector<nlohmann::ordered_json> CodexScriptGenerator::do_generate_batch(const std::vector<fs::path>& image_paths,
                                                                            const std::string& creative_seed,
                                                                            const std::vector<ScriptJob>& jobs,
                                                                            const std::string&) {
  // The checks come before the test for empty jobs, so a batch without jobs still fails when the
  // agent or the images are missing. Otherwise it returns without starting a process.
  require_agent_and_images(image_paths);
  if (jobs.empty()) return {};
  const auto text = run(image_paths, build_batch_instruction(creative_seed, jobs), BATCH_RUN);
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
    throw ScriptGeneratorError("Codex 返回的批量脚本不是有效 JSON");
  }
  // Valid JSON of another shape, such as a single object or a bare string, is refused here, so
  // only an array reaches object_items.
  if (!parsed.is_array()) throw ScriptGeneratorError("Codex 返回的批量脚本格式无效");
  return object_items(parsed);
}

}  // namespace korv::cloud
