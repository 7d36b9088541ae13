// Seller-centre probe costs on a page of 2,000 product rows in headless chromium: the control
// search over four selectors and one DOM sampler capture. Baseline: one Page::evaluate round trip
// on the same page (BM_EvaluateRoundTrip); each probe also reports `x_evaluate`, its time as a
// multiple of that baseline measured in the same run.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "browser/browser.h"
#include "publication/executor/publication_executor.h"
#include "support/browser_env.h"
#include "executor_page.h"
#include "support/fake_server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string rows_page() {
  std::string html = "<!doctype html><html><head><meta charset=utf-8></head><body><table class='theme-arco-table'><tbody>";
  for (int i = 0; i < 2000; ++i) {
    html += "<tr role='row' data-tid='product-row'><td>商品 " + std::to_string(i) + "</td><td>" +
            std::to_string(1000000 + i) + "</td></tr>";
  }
  html += "</tbody></table><div role='combobox' data-tid='account'>账号</div><button id=go>发布</button></body></html>";
  return html;
}

struct RowsPage : korv::bench::ExecutorBenchPage {
  RowsPage() : ExecutorBenchPage("probes", rows_page()) {}
  // The baseline of a ratio, measured on this page right after the probe it divides.
  double evaluate_seconds_now() const {
    constexpr int ROUNDS = 50;
    auto start = Clock::now();
    for (int i = 0; i < ROUNDS; ++i) page->evaluate("(n) => n + 1", nlohmann::json::array({i}));
    return std::chrono::duration<double>(Clock::now() - start).count() / ROUNDS;
  }
};

RowsPage& rows() {
  static RowsPage page;
  return page;
}

void report_ratio(benchmark::State& state, Clock::duration spent) {
  double per_iteration = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  state.counters["x_evaluate"] = per_iteration / rows().evaluate_seconds_now();
}

void BM_EvaluateRoundTrip(benchmark::State& state) {
  auto& page = *rows().page;
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(page.evaluate("(n) => n + 1", nlohmann::json::array({i++})));
}
BENCHMARK(BM_EvaluateRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(200)->Repetitions(5);

void BM_FindVisibleFourSelectors(benchmark::State& state) {
  auto& site = rows();
  const std::vector<std::string> selectors = {"#missing-control", "[data-tid='m4b_drawer'] button",
                                              ".hidden-row:has-text('商品 1999')", "button#go"};
  Clock::duration spent{};
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(site.executor->find_visible(*site.page, selectors, true));
    spent += Clock::now() - start;
  }
  report_ratio(state, spent);
}
BENCHMARK(BM_FindVisibleFourSelectors)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);

void BM_SamplerCapture(benchmark::State& state) {
  auto& site = rows();
  Clock::duration spent{};
  for (auto _ : state) {
    auto start = Clock::now();
    site.executor->capture_periodic_sample(*site.page);
    spent += Clock::now() - start;
  }
  report_ratio(state, spent);
}
BENCHMARK(BM_SamplerCapture)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);

}  // namespace
