// The overlay-aware click on an uncovered button in headless chromium. Baseline: the browser
// layer's Locator::click on the same button (BM_LocatorClick); the overlay-aware click reports
// `x_locator_click`, its time as a multiple of that baseline measured in the same run (the extra
// cost is the scroll and one suppression script before the click).
#include <benchmark/benchmark.h>

#include <chrono>

#include "executor_page.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* PAGE =
    "<!doctype html><html><head><meta charset=utf-8></head><body>"
    "<button id=go onclick='this.dataset.n = Number(this.dataset.n || 0) + 1'>发布</button></body></html>";

struct ButtonPage : korv::bench::ExecutorBenchPage {
  ButtonPage() : ExecutorBenchPage("overlay", PAGE) {}
  double locator_click_seconds_now() const {
    constexpr int ROUNDS = 20;
    auto button = page->locator("#go");
    auto start = Clock::now();
    for (int i = 0; i < ROUNDS; ++i) button.click();
    return std::chrono::duration<double>(Clock::now() - start).count() / ROUNDS;
  }
};

ButtonPage& site() {
  static ButtonPage page;
  return page;
}

void BM_LocatorClick(benchmark::State& state) {
  auto button = site().page->locator("#go");
  for (auto _ : state) button.click();
}
BENCHMARK(BM_LocatorClick)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);

void BM_OverlayAwareClick(benchmark::State& state) {
  auto& s = site();
  auto button = s.page->locator("#go");
  Clock::duration spent{};
  for (auto _ : state) {
    auto start = Clock::now();
    s.executor->click_control(*s.page, button, 0, "基准按钮");
    spent += Clock::now() - start;
  }
  double per_iteration = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  state.counters["x_locator_click"] = per_iteration / s.locator_click_seconds_now();
}
BENCHMARK(BM_OverlayAwareClick)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);

}  // namespace
