// Writing and verifying a 16,000-character prompt with line breaks through the executor against
// the baseline of a bare Locator::fill plus one read-back of the same text on the same page.
//
// One pass of the result wait on the fake chat page (captcha check, material and paid checks,
// the page and its two frames, the page text, result cards, the extension panel) against the
// baseline of one bare Page::evaluate round trip on the same page. Report the ratio of the two
// means.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "browser/browser.h"
#include "generation/worker_executor.h"
#include "support/child_run.h"
#include "support/fake_doubao_site.h"
#include "support/temp_dir.h"

namespace {

using korv::generation::DoubaoBrowserExecutor;

struct FakeChat {
  korv::test::FakeDoubaoSite site;
  korv::test::TempDir profile{"korv-executor-bench"};
  korv::test::TempDataRoot data;
  std::unique_ptr<korv::browser::Context> context;
  std::optional<korv::browser::Page> page;
  std::optional<DoubaoBrowserExecutor> executor;
  FakeChat() {
    site.set_browser_env();
    // The pass ends at the panel, after every read of the page: no card, one new video row.
    site.scenario({{"texts", {{"main", "正在生成视频"}, {"same", "帮助"}, {"cross", "推荐"}}},
                   {"panel", {{"rows", {{{"key", "v1"}}}}}}});
    korv::browser::LaunchOptions options;
    options.user_data_dir = profile.path() / "profile";
    context = korv::browser::Context::launch(options);
    page = context->new_page();
    page->navigate(site.chat_url());
    executor.emplace(korv::generation::load_selectors(korv::test::FakeDoubaoSite::selectors_path()),
                     data.app() / "downloads", data.app() / "evidence", korv::generation::ExecutorSettings{},
                     korv::generation::ExecutorHooks{[](std::chrono::milliseconds) {}, {}});
    korv::test::wait_until([&] {
      return executor->live_page_signal(*page).text_length >= 8 && executor->extension_panel_ready_row_count(*page) >= 1;
    });
  }
  ~FakeChat() { context->close(); }
};

FakeChat& fake_chat() {
  static FakeChat chat;
  return chat;
}

void BM_ResultWaitPass(benchmark::State& state) {
  auto& chat = fake_chat();
  for (auto _ : state) chat.executor->wait_for_result(*chat.page, "bench", {});
}
BENCHMARK(BM_ResultWaitPass)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(5);

void BM_EvaluateBaseline(benchmark::State& state) {
  auto& chat = fake_chat();
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(chat.page->evaluate("(n) => n + 1", nlohmann::json::array({i++})));
}
BENCHMARK(BM_EvaluateBaseline)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(5);

std::string long_prompt() {
  std::string prompt;
  for (int line = 0; prompt.size() < 16000 * 3; ++line) prompt += "【本条拍摄需求】第" + std::to_string(line) + "段镜头描述，画面明亮。\n";
  std::string cut;
  std::size_t pos = 0;
  for (int n = 0; n < 16000; ++n) {
    unsigned char c = static_cast<unsigned char>(prompt[pos]);
    std::size_t width = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cut += prompt.substr(pos, width);
    pos += width;
  }
  return cut;
}

void BM_WritePromptVerified(benchmark::State& state) {
  auto& chat = fake_chat();
  const std::string prompt = long_prompt();
  auto editor = chat.executor->wait_for_prompt_input(*chat.page);
  for (auto _ : state) chat.executor->write_prompt_without_keystrokes(editor, prompt);
}
BENCHMARK(BM_WritePromptVerified)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);

void BM_FillAndReadBackBaseline(benchmark::State& state) {
  auto& chat = fake_chat();
  const std::string prompt = long_prompt();
  auto editor = chat.page->locator("#prompt-editor");
  for (auto _ : state) {
    editor.fill(prompt);
    benchmark::DoNotOptimize(editor.input_value());
  }
}
BENCHMARK(BM_FillAndReadBackBaseline)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);

}  // namespace
