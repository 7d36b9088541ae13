/*
 * Two independent helpers for the two ends of a run: one turns a TempStore into an argument vector
 * without starting anything, the other reads back through StoreRows what is stored under a task
 * id.
 */
#pragma once
// The publication process from a test: its command line over a temporary store (as the console's
// launcher builds it) and the event types a task collected.
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/temp_store.h"

namespace korv::test {

inline std::vector<std::string> publication_process_command(const TempStore& store,
                                                            const std::filesystem::path& flow_file,
                                                            const std::string& task_id,
                                                            const std::vector<std::string>& extra = {}) {
  // Element 0 is the program itself, then each flag is followed by its value. Uploads and evidence
  // lie under root.app(), but profiles directly under root.path().
  std::vector<std::string> argv{korvel_executable().string(),
                                "--tiktok-publish",
                                "--database",
                                store.database.path().string(),
                                "--uploads-root",
                                (store.root.app() / "products").string(),
                                "--profiles-root",
                                (store.root.path() / "profiles").string(),
                                "--config",
                                flow_file.string(),
                                "--evidence-root",
                                (store.root.app() / "evidence" / "publication").string(),
                                "--task-id",
                                task_id};
  // Going last, extra arguments cannot split a flag from its value.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// "type,type,..." in the order written.
inline std::string task_event_types(const StoreRows& rows, const std::string& task_id) {
  std::string out;
  // Events with equal created_at fall back to rowid, so the result stays the same from run to run.
  for (const auto& event : rows.query("SELECT event_type FROM publication_task_events WHERE publication_task_id = ? "
                                      "ORDER BY created_at, rowid",
                                      {task_id})) {
    // The comma is added only once out holds text: "a" then "b" gives "a,b", and a task without
    // events gives "".
    out += (out.empty() ? "" : ",") + event[0].as_text();
  }
  return out;
}

}  // namespace korv::test
