#pragma once
// The extension download test as a child process ("--doubao-download-test"): a visible window of
// one Doubao profile in which the operator clicks the extension's own download control; the
// first video caught is validated and kept, and every state goes into the test's status file.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace korv::generation {

inline constexpr const char* DOWNLOAD_TEST_MODE = "--doubao-download-test";
inline constexpr int DOWNLOAD_TEST_WAIT_SECONDS = 900;

// Replaces the status file whole: {status, message, updated_at (UTC, "+00:00")} and the extra
// fields, indented by 2 with non-ASCII kept; text that is not valid UTF-8 is mended first. The
// folder is created.
void write_download_test_status(const std::filesystem::path& path, const std::string& state, const std::string& message,
                                const nlohmann::json& extra = nlohmann::json::object());

// Builds the executor from the selector file and the two roots and runs the test flow; an error
// that escapes ends in "failed" with its text (and the flow's failure evidence, if it reported one).
void run_download_test(const std::filesystem::path& profile_dir, const std::filesystem::path& selectors_path,
                       const std::filesystem::path& downloads_root, const std::filesystem::path& evidence_root,
                       const std::filesystem::path& status_path, const std::string& test_id);

// The mode's entry: `arguments` are the program name and what follows the mode word. Releases the
// profile lease at the end when all four session options are given. Exits 0 after a run, failed
// or not; 2 (and the parser's text) for options it cannot read.
int download_test_main(std::vector<std::string> arguments);

}  // namespace korv::generation
