/*
 * Serves the given HTML at GET /, opens it in a browser context with its own profile, and hands
 * back an executor whose evidence folder is already open, all from one constructor. The object
 * owns the temporary folder and the context until it is destroyed.
 */
#pragma once
// One page of fixed HTML on a local fake server in headless chromium, with a publication
// executor beside it, for the executor's benchmarks.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "browser/browser.h"
#include "publication/executor/publication_executor.h"
#include "support/browser_env.h"
#include "support/fake_server.h"

namespace korv::bench {

struct ExecutorBenchPage {
  korv::test::FakeServer server;
  std::filesystem::path folder;
  std::unique_ptr<korv::browser::Context> context;
  std::optional<korv::browser::Page> page;
  std::unique_ptr<korv::publication::TikTokPublicationExecutor> executor;

  ExecutorBenchPage(const std::string& name, std::string html)
      : folder(std::filesystem::temp_directory_path() / ("korv-bench-" + name + "-" + std::to_string(::getpid()))) {
    server.on("GET", "/", [html](const korv::test::FakeRequest&) { return korv::test::FakeResponse::html(html); });
    korv::test::set_test_browser_env();
    // The name ends in the process id, which the system can reuse, so files from an earlier run
    // are cleared before launch.
    std::filesystem::remove_all(folder);
    korv::browser::LaunchOptions options;
    options.user_data_dir = folder / "profile";
    context = korv::browser::Context::launch(options);
    page = context->pages().front();
    page->navigate(server.url("/"));
    executor = std::make_unique<korv::publication::TikTokPublicationExecutor>(
        folder / "tiktok_publish.yaml", folder / "evidence", korv::publication::PublicationCallbacks{},
        korv::publication::TaskPaths{});
    executor->open_evidence(folder / "evidence" / "bench", false);
  }
  ~ExecutorBenchPage() {
    // The context closes first because its profile lives in the folder deleted next.
    context->close();
    std::filesystem::remove_all(folder);
  }
};

}  // namespace korv::bench
