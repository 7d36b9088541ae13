#include "generation/doubao_download_test.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "generation/child_session.h"
#include "generation/executor/selectors.h"
#include "generation/status_file.h"
#include "generation/worker_executor.h"
#include "platform/log.h"

namespace korv::generation {

namespace fs = std::filesystem;

void write_download_test_status(const fs::path& path, const std::string& state, const std::string& message,
                                const nlohmann::json& extra) {
  write_child_status(path, state, message, extra);
}

void run_download_test(const fs::path& profile_dir, const fs::path& selectors_path, const fs::path& downloads_root,
                       const fs::path& evidence_root, const fs::path& status_path, const std::string& test_id) {
  std::string failure_evidence;
  const auto report = [&](const std::string& state, const std::string& message, const std::optional<nlohmann::json>& extra) {
    if (state == "failed" && extra && extra->is_object() && extra->contains("evidence_path") &&
        (*extra)["evidence_path"].is_string())
      failure_evidence = (*extra)["evidence_path"].get<std::string>();
    write_download_test_status(status_path, state, message, extra.value_or(nlohmann::json::object()));
  };
  try {
    DoubaoBrowserExecutor executor(load_selectors(selectors_path), downloads_root, evidence_root);
    executor.test_extension_download(profile_dir, test_id, report, DOWNLOAD_TEST_WAIT_SECONDS);
  } catch (const std::exception& error) {
    write_download_test_status(status_path, "failed", error.what(), {{"evidence_path", failure_evidence}});
  }
}

int download_test_main(std::vector<std::string> arguments) {
  CLI::App parser{"从手动选择的豆包历史对话测试 Chrome 扩展下载"};
  std::string profile_dir, selectors, downloads_root, evidence_root, status_path, test_id;
  ChildSession session;
  parser.add_option("--profile-dir", profile_dir, "Doubao profile's Chrome user-data folder")->required();
  parser.add_option("--selectors", selectors, "Page-selector file")->required();
  parser.add_option("--downloads-root", downloads_root, "data/app/downloads")->required();
  parser.add_option("--evidence-root", evidence_root, "data/app/evidence")->required();
  parser.add_option("--status-path", status_path, "Status file to write")->required();
  parser.add_option("--test-id", test_id, "Test id; names the test's download and evidence folders")->required();
  session.add_options(parser);
  if (const auto refused = parse_child_arguments(parser, arguments)) return *refused;
  try {
    run_download_test(profile_dir, selectors, downloads_root, evidence_root, status_path, test_id);
  } catch (const std::exception& error) {
    platform::log_error("download-test", std::string("the status could not be written: ") + error.what());
  }
  session.release("download-test");
  return 0;
}

}  // namespace korv::generation
