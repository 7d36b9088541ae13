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

}  // namespace
