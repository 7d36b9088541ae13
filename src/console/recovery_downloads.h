#pragma once
// The console's side of recovery downloads: the launcher (the profile's lease first, the
// "starting" status file, the child kept in `recovery_processes`), the status read and the stop,
// and the settlement of children that ended, also for the today view. A status file is
// data/app/recovery-downloads/<job id>.json; only a record id names one.
//
// Settling a child that is no longer alive: a journal entry named in its file is replayed; else
// library files it moved but never recorded are archived; else, at a status read, a file that
// still shows an active state turns the job "recovery_required". Each frees only the attempt's
// own lease.
#include <nlohmann/json.hpp>

#include <string>

namespace korv::console {

class ConsoleContext;

// 202 answer; HttpError 422 (refusals, not-found included) or 500 "无法启动补下载：…".
nlohmann::ordered_json launch_recovery_download(ConsoleContext& context, const std::string& job_id);
// {job_id, the file's keys, process_alive}; HttpError 404 "补下载记录不存在" or 500.
nlohmann::ordered_json read_recovery_download(ConsoleContext& context, const std::string& job_id);
// Ends the attempt's child (only when it is that attempt's child; 409 otherwise) and returns the
// job to "recovery_required"; {job_id, the file's keys}. The route lets only the host call it.
nlohmann::ordered_json stop_recovery_download(ConsoleContext& context, const std::string& job_id);
// Replays the archive journal's interrupted entries, then settles every recovery status file
// whose child ended. Raises nothing: a file that cannot be settled is logged and left.
void settle_recovery_downloads(ConsoleContext& context);

}  // namespace korv::console
