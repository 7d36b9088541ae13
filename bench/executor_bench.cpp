// Writing and verifying a 16,000-character prompt with line breaks through the executor against
// the baseline of a bare Locator::fill plus one read-back of the same text on the same page.
//
// One pass of the result wait on the fake chat page (captcha check, material and paid checks,
// the page and its two frames, the page text, result cards, the extension panel) against the
// baseline of one bare Page::evaluate round trip on the same page. Report the ratio of the two
// means.
//
// The history read of conversation addresses (30 newest of 100,000 urls, immutable URI open)
// against a plain read-only open and the same query; a whole generation on the fake site from
// launch to the returned file against the browser layer's launch to its first page plus one
// download of the same clip.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "browser/browser.h"
#include "generation/executor/downloads.h"
#include "store/profiles/managed_extension.h"
#include "support/files.h"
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

// The history read of the 30 newest conversation addresses among 100,000 urls, against the
// baseline of a plain read-only open and the same query.
struct HistoryFixture {
  korv::test::TempDir dir{"korv-history-bench"};
  std::filesystem::path profile = dir.path() / "profile";
  std::filesystem::path file = profile / "Default" / "History";
  HistoryFixture() {
    std::filesystem::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE urls(id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, "
                     "last_visit_time INTEGER NOT NULL); CREATE INDEX urls_url_index ON urls(url); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO urls(url, last_visit_time) VALUES(?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < 100000; ++i) {
      std::string url = i % 4 == 0 ? "https://www.doubao.com/chat/" + std::to_string(7300000000000LL + i)
                                   : "https://example.com/page/" + std::to_string(i);
      sqlite3_bind_text(insert, 1, url.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, 13300000000000000LL + i * 1000LL);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

HistoryFixture& history_fixture() {
  static HistoryFixture fixture;
  return fixture;
}

void BM_HistoryAddresses(benchmark::State& state) {
  auto& fixture = history_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(korv::generation::history_chat_addresses(fixture.profile));
}
BENCHMARK(BM_HistoryAddresses)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);

void BM_HistoryPlainQueryBaseline(benchmark::State& state) {
  auto& fixture = history_fixture();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(fixture.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT url FROM urls WHERE substr(url, 1, length(?1)) = ?1 ORDER BY last_visit_time DESC "
                       "LIMIT 30",
                       -1, &query, nullptr);
    sqlite3_bind_text(query, 1, "https://www.doubao.com/chat/", -1, SQLITE_STATIC);
    std::vector<std::string> rows;
    while (sqlite3_step(query) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
    sqlite3_finalize(query);
    sqlite3_close(db);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryPlainQueryBaseline)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);

// One whole generation on the fake site, launch to the returned file, against the baseline of
// the browser layer's launch to its first page, the chat page and one download of the same clip.
struct SessionFixture {
  korv::test::TempDataRoot data;
  std::filesystem::path profile = data.path() / "profile";
  korv::test::CountedSleeper sleeper;
  std::vector<std::filesystem::path> images{data.path() / "product.png"};
  nlohmann::json scenario = {{"frames", false},
                             {"conversation", "push"},
                             {"panel", {{"rows", nlohmann::json::array()}}},
                             {"generation", {{"cards", 1}, {"rows", {{{"key", "v1"}, {"download", "clip"}}}}}}};
  SessionFixture() {
    fake_chat();  // the site and its browser switches
    auto spec = korv::approved_extension(korv::test::test_resource_root());
    korv::test::write_file(profile / "Default" / "Extensions" / spec.extension_id / "1.0.0_0" / "manifest.json",
                           R"({"version": "1.0.0"})");
    korv::test::write_file(profile / "Default" / "Preferences",
                           nlohmann::json{{"download", {{"default_directory", data.path().string()}}}}.dump());
    korv::test::write_file(images[0], "png");
  }
};

void BM_GenerateOneVideo(benchmark::State& state) {
  static SessionFixture fixture;
  korv::generation::ExecutorSettings settings;
  settings.base_url = fake_chat().site.chat_url();
  settings.resource_root = korv::test::test_resource_root();
  int run = 0;
  for (auto _ : state) {
    fake_chat().site.scenario(fixture.scenario);
    fixture.sleeper.reset();
    DoubaoBrowserExecutor executor(korv::generation::load_selectors(korv::test::FakeDoubaoSite::selectors_path()),
                                   fixture.data.app() / "downloads", fixture.data.app() / "evidence", settings,
                                   {fixture.sleeper.sleeper(), {}, fixture.sleeper.clock()});
    benchmark::DoNotOptimize(executor.generate(fixture.profile, fixture.images, "基准", "bench-" + std::to_string(++run), 1));
  }
}
BENCHMARK(BM_GenerateOneVideo)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

// The baseline's own click on the panel's first row button.
constexpr const char* CLICK_FIRST_ROW = R"JS(() => {
  const host = document.querySelector('#watermark-free-media-panel');
  const button = host && host.shadowRoot && host.shadowRoot.querySelector('.item .item-btn');
  if (!button) return false;
  button.click();
  return true;
})JS";

void BM_LaunchAndOneDownloadBaseline(benchmark::State& state) {
  static SessionFixture fixture;
  for (auto _ : state) {
    fake_chat().site.scenario({{"frames", false}, {"panel", {{"rows", {{{"key", "v1"}, {"download", "clip"}}}}}}});
    korv::browser::LaunchOptions options;
    options.user_data_dir = fixture.profile;
    options.downloads_path = fixture.data.path() / "baseline-downloads";
    auto context = korv::browser::Context::launch(options);
    auto page = context->pages().front();
    page.navigate(fake_chat().site.chat_url());
    korv::test::wait_until([&] {
      return page.evaluate(CLICK_FIRST_ROW) == true;
    });
    auto download = context->wait_for_download(std::chrono::seconds(30));
    download->save_as(fixture.data.path() / "baseline.mp4");
    context->close();
  }
}
BENCHMARK(BM_LaunchAndOneDownloadBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

}  // namespace
