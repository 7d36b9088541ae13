#pragma once
// What the console settles before it serves its first request, in one fixed order: the store's
// schema, then what an earlier console (or a crash) may have left half done.
#include <functional>
#include <string>
#include <vector>

namespace korv::console {

class ConsoleContext;

enum class StepFailure {
  stops_the_start,          // any error ends the start: the server never serves
  tolerates_file_and_store  // file-system errors and SQLite operational errors are reported and skipped
};

struct RecoveryStep {
  std::string name;
  StepFailure failure;
  std::function<void(ConsoleContext&)> run;
};

// The steps in their order. A step whose operation another subsystem will provide is listed
// with an empty body under its name, so the order stays fixed as the subsystems arrive.
std::vector<RecoveryStep> startup_recovery_steps();

// Runs the steps in order; the first error of a step that stops the start propagates.
void run_startup_recovery(ConsoleContext& context, const std::vector<RecoveryStep>& steps);

}  // namespace korv::console
