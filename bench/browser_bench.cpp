// Browser automation costs on a local page in headless chromium: a launch until the first page
// is usable, a locator click round trip and an evaluation round trip.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "support/fake_server.h"
#include "browser/browser.h"
#include "support/browser_env.h"

namespace {

namespace fs = std::filesystem;
using korv::browser::Context;
using korv::browser::LaunchOptions;

struct LocalSite {
  korv::test::FakeServer server;
  LocalSite() {
    server.on("GET", "/", [](const korv::test::FakeRequest&) {
      return korv::test::FakeResponse::html("<button id=b onclick='window.n=(window.n||0)+1'>b</button>");
    });
  }
  std::string url() const { return server.url("/"); }
};

fs::path profile_folder(const std::string& name) {
  fs::path folder = fs::temp_directory_path() / ("korv-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(folder);
  return folder;
}

void BM_LaunchToFirstPage(benchmark::State& state) {
  korv::test::set_test_browser_env();
  fs::path folder = profile_folder("launch");
  for (auto _ : state) {
    LaunchOptions options;
    options.user_data_dir = folder;
    auto context = Context::launch(options);
    context->pages().front().evaluate("() => 1");
    state.PauseTiming();
    context->close();
    state.ResumeTiming();
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_LaunchToFirstPage)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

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
  ~OpenPage() {
    context->close();
    fs::remove_all(folder);
  }
};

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
  for (auto _ : state) benchmark::DoNotOptimize(page.evaluate("(n) => n + 1", nlohmann::json::array({i++})));
}
BENCHMARK(BM_Evaluate)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(5);

}  // namespace
