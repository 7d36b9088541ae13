// Console figures: start-up of the real korvel to its first 200 from /api/health on a fresh
// data root, and /api/health over one keep-alive connection (median and p99 as counters).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "console/app.h"
#include "console/loopback_port.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

// build/bench/console_bench -> build/src/korvel, with the source tree's resource files.
fs::path korvel_executable() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "korvel"; }

fs::path source_resources() {
  for (fs::path dir = fs::read_symlink("/proc/self/exe").parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "resources" / "config" / "doubao_watermark_extension.json") && fs::exists(dir / "src")) {
      return dir / "resources";
    }
  }
  throw std::runtime_error("resources not found");
}

void BM_StartupToFirstHealth(benchmark::State& state) {
  const fs::path resources = source_resources();
  for (auto _ : state) {
    const fs::path dir = make_temp_dir("korv-bench-start");
    fs::create_directories(dir / "resources" / "config");
    fs::copy_file(resources / "config" / "doubao_watermark_extension.json",
                  dir / "resources" / "config" / "doubao_watermark_extension.json");
    std::error_code error;
    fs::create_hard_link(korvel_executable(), dir / "korvel", error);
    if (error) fs::copy_file(korvel_executable(), dir / "korvel");
    const int port = korv::test::free_loopback_port();
    korv::platform::SpawnOptions options;
    options.argv = {(dir / "korvel").string(), "--no-browser", "--port", std::to_string(port)};
    options.extra_env = {{"XDG_DATA_HOME", (dir / "xdg").string()}, {"KORV_DESKTOP_TRAY", "off"}, {"PATH", dir.string()}};

    const auto start = std::chrono::steady_clock::now();
    korv::platform::ChildProcess child = korv::platform::spawn(options);
    bool ready = false;
    while (!ready && child.running()) {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(0, 100000);
      auto answer = client.Get("/api/health");
      ready = answer && answer->status == 200;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!ready) state.SkipWithError("korvel did not answer");
    ::kill(child.pid(), SIGTERM);
    child.wait();
    fs::remove_all(dir, error);
  }
}
BENCHMARK(BM_StartupToFirstHealth)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HealthKeepAlive(benchmark::State& state) {
  const fs::path root = make_temp_dir("korv-bench-health");
  korv::console::AppOptions options;
  options.root = root;
  options.start_worker = false;
  options.lan_bound = false;
  auto app = korv::console::create_app(std::move(options));
  if (!app->bind("127.0.0.1", 0)) {
    state.SkipWithError("bind failed");
    return;
  }
  std::thread server([&] { app->serve(); });
  httplib::Client client("127.0.0.1", app->port());
  client.set_keep_alive(true);
  while (true) {
    auto answer = client.Get("/api/health");
    if (answer && answer->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.Get("/api/health");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answer || answer->status != 200) state.SkipWithError("health failed");
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  app->request_shutdown();
  server.join();
  std::error_code error;
  fs::remove_all(root, error);
}
BENCHMARK(BM_HealthKeepAlive)->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace
