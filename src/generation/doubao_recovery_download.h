#pragma once
// The recovery download as a child process ("--doubao-recovery-download"): a generation job that
// Doubao answered but whose videos never all reached the library reopens its own recorded
// conversation in its own profile; the missing videos come through the download extension,
// copies of videos the job already has are refused, and the new ones are archived through the
// archive journal. Every state goes into the job's status file, which the console reads.
//
// The console takes the profile's lease (120 s) before the start; a lease keeper thread renews it
// every 20 s. A refused renewal ends the attempt at the browser flow's next wait: nothing is
// downloaded, archived or reported after it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "generation/worker.h"

namespace korv::generation {

inline constexpr const char* RECOVERY_DOWNLOAD_MODE = "--doubao-recovery-download";
inline constexpr int RECOVERY_DOWNLOAD_WAIT_SECONDS = 900;
inline constexpr const char* RECOVERY_LEASE_THREAD_NAME = "recovery-download-lease";
inline constexpr const char* MESSAGE_RECOVERY_STARTING = "正在启动原豆包对话补下载窗口";
inline constexpr const char* MESSAGE_RECOVERY_LEASE_LOST = "补下载 Profile 锁已失效，已停止本次补下载";

// What the command line does not give: the hand-off of new videos to publication (the console's
// mode table supplies it, as for the worker).
struct RecoveryDownloadOptions {
  WorkerAutoEnqueue auto_enqueue;
};

// A child's write of the status file: the five control fields (pid, owner_id, profile_id,
// started_at, lease_seconds) of the file as it stands, then status, message, updated_at and the
// extra fields.
void write_recovery_download_status(const std::filesystem::path& path, const std::string& state,
                                    const std::string& message,
                                    const nlohmann::json& extra = nlohmann::json::object());

// Moves one recovered file (a regular file of more than 0 bytes, else "补下载没有产生有效视频文件")
// to its planned library path and answers that path. A staging folder "recovery" two levels
// below ".staging" is removed once empty, and its emptied job folder too.
std::filesystem::path archive_recovery_video(const std::filesystem::path& source, const std::filesystem::path& target);

// The whole attempt over the data root `root`; every outcome goes into the status file and the
// store, nothing escapes but a failure to write the status file itself.
void run_recovery_download(const std::filesystem::path& root, const std::filesystem::path& selectors_path,
                           const std::string& job_id, const std::filesystem::path& status_path,
                           const std::string& session_profile_id, const std::string& session_owner_id,
                           const RecoveryDownloadOptions& options = {});

// The mode's entry: `arguments` are the program name and what follows the mode word. Writes
// "starting" with its own control fields, runs the attempt, and releases the lease at the end
// when all four session options are given. Exits 0 after a run, failed or not; 2 (and the
// parser's text) for options it cannot read.
int recovery_download_main(std::vector<std::string> arguments, RecoveryDownloadOptions defaults = {});

}  // namespace korv::generation
