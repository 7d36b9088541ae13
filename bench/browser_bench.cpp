// Browser automation costs on a local page in headless chromium: a launch until the first page
// is usable, a locator click round trip and an evaluation round trip; the same click and
// evaluation by playwright-core driving the same chromium on the same page, as the baseline
// (BM_Playwright*; its figures come from bench/playwright_baseline.mjs, timed in node).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "browser/browser.h"
#include "platform/process.h"
#include "support/browser_env.h"

namespace {

namespace fs = std::filesystem;
using korv::browser::Context;
using korv::browser::LaunchOptions;

// Each click adds one to `window.n`, so the button has a real handler to run but never leaves the
// page. Every instance owns its server, so the address is valid only while the instance lives.
struct LocalSite {
  korv::test::FakeServer server;
  LocalSite() {
    server.on("GET", "/", [](const korv::test::FakeRequest&) {
      return korv::test::FakeResponse::html("<button id=b onclick='window.n=(window.n||0)+1'>b</button>");
    });
  }
  std::string url() const { return server.url("/"); }
};

// Gives a path that does not exist yet: leftovers under the same name are deleted and nothing is
// created. The process id keeps concurrent runs apart, and `name` separates the launch benchmark's
// profile from the shared page's.
fs::path profile_folder(const std::string& name) {
  fs::path folder = fs::temp_directory_path() / ("korv-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(folder);
  return folder;
}

// The profile folder is cleared once per call, not per iteration. With one iteration per
// repetition, each of the five launches starts on an empty profile; more iterations would reuse
// the profile left by the launch before.
void BM_LaunchToFirstPage(benchmark::State& state) {
  korv::test::set_test_browser_env();
  fs::path folder = profile_folder("launch");
  for (auto _ : state) {
    LaunchOptions options;
    options.user_data_dir = folder;
    auto context = Context::launch(options);
    // The evaluation makes the page answer once, so the measured time ends at a usable page and
    // not merely at the return of `launch`.
    context->pages().front().evaluate("() => 1");
    state.PauseTiming();
    context->close();
    state.ResumeTiming();
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_LaunchToFirstPage)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// Members are destroyed in reverse order, so the page and context go before the server they were
// using. `page` is optional because it can be filled only after the launch.
struct OpenPage {
  LocalSite site;
  fs::path folder = profile_folder("page");
  std::unique_ptr<Context> context;
  std::optional<korv::browser::Page> page;
  OpenPage() {
    korv::test::set_test_browser_env();
    LaunchOptions options;
    options.user_data_dir = folder;
    context = Context::launch(options);
    page = context->pages().front();
    page->navigate(site.url());
  }
  // The browser is closed before its profile folder is deleted, since a running browser still
  // writes there.
  ~OpenPage() {
    context->close();
    fs::remove_all(folder);
  }
};

// Built on the first call and shared by the click and evaluation benchmarks over all repetitions.
// Both call it ahead of their timed loops, so launch and navigation stay out of the figures.
OpenPage& open_page() {
  static OpenPage page;
  return page;
}

void BM_LocatorClick(benchmark::State& state) {
  auto locator = open_page().page->locator("#b");
  for (auto _ : state) locator.click();
}
BENCHMARK(BM_LocatorClick)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);

void BM_Evaluate(benchmark::State& state) {
  auto& page = *open_page().page;
  int i = 0;
  // The argument changes with each pass, so successive evaluations send different values.
  for (auto _ : state) benchmark::DoNotOptimize(page.evaluate("(n) => n + 1", nlohmann::json::array({i++})));
}
BENCHMARK(BM_Evaluate)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(5);

// The baseline's figures, from one run of the node script against its own copy of the page.
struct PlaywrightFigures {
  std::vector<double> click_ms;
  std::vector<double> evaluate_us;
  std::string failure;
};

// Iterations times repetitions of the matching benchmarks: 50 * 5 = 250 clicks and 200 * 5 = 1000
// evaluations. Change them together, or figures are repeated or left unused.
constexpr int kBaselineClicks = 250;
constexpr int kBaselineEvaluations = 1000;

fs::path baseline_script() {
  // Climbs from the executable's folder until one directory holds both the script and
  // playwright-core. Reaching the root yields an empty path, which the caller turns into a failure
  // message.
  for (fs::path dir = fs::read_symlink("/proc/self/exe").parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "bench" / "playwright_baseline.mjs") && fs::exists(dir / "web-ui" / "node_modules" / "playwright-core")) {
      return dir / "bench" / "playwright_baseline.mjs";
    }
  }
  return {};
}

// The node script runs once, on first use, and both Playwright benchmarks read the same result. A
// failure is kept as well, so it is not tried again.
const PlaywrightFigures& playwright_figures() {
  static const PlaywrightFigures figures = [] {
    PlaywrightFigures out;
    const auto script = baseline_script();
    const auto chrome = korv::browser::find_chrome_executable();
    if (script.empty() || !chrome) {
      out.failure = "playwright-core (web-ui/node_modules) or chromium not found";
      return out;
    }
    LocalSite site;
    korv::platform::SpawnOptions options;
    options.argv = {"node", script.string(), chrome->string(), site.url(), std::to_string(kBaselineClicks),
                    std::to_string(kBaselineEvaluations), nlohmann::json(korv::test::test_browser_switches()).dump()};
    const auto run = korv::platform::run_captured(options, std::chrono::minutes(5));
    try {
      // Output that is not JSON, or lacks either list, throws here and becomes `failure` with the
      // start of the script's error output.
      const auto answer = nlohmann::json::parse(run.standard_output);
      out.click_ms = answer.at("click_ms").get<std::vector<double>>();
      out.evaluate_us = answer.at("evaluate_us").get<std::vector<double>>();
    } catch (const std::exception&) {
      out.failure = "the playwright baseline failed: " + run.standard_error.substr(0, 500);
    }
    return out;
  }();
  return figures;
}

// One benchmark iteration per figure the script measured, reported as manual time; `next` goes
// on across repetitions, so each repetition reports figures of its own.
void report_figures(benchmark::State& state, const std::vector<double>& samples, double seconds_per_unit,
                    const std::string& failure, std::size_t& next) {
  // Checked before the loop because a failed run can leave `samples` empty, and the modulo below
  // needs at least one element.
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  // Manual time is in seconds, hence the factor: a 2 ms click becomes 2 * 1e-3 = 0.002. With 250
  // clicks, the first repetition takes indexes 0 to 49 and the second 50 to 99.
  for (auto _ : state) state.SetIterationTime(samples.at(next++ % samples.size()) * seconds_per_unit);
}

void BM_PlaywrightLocatorClick(benchmark::State& state) {
  const auto& figures = playwright_figures();
  static std::size_t next = 0;
  report_figures(state, figures.click_ms, 1e-3, figures.failure, next);
}
BENCHMARK(BM_PlaywrightLocatorClick)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);

void BM_PlaywrightEvaluate(benchmark::State& state) {
  const auto& figures = playwright_figures();
  static std::size_t next = 0;
  report_figures(state, figures.evaluate_us, 1e-6, figures.failure, next);
}
BENCHMARK(BM_PlaywrightEvaluate)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(5);

}  // namespace
