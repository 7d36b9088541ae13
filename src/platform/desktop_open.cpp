#include <system_error>

#include "platform/process.h"

namespace korv::platform {

namespace {

// xdg-open gets the address as one argument, never through a shell, so no character of it
// can start another command.
bool run_xdg_open(const std::string& target) {
  try {
    SpawnOptions options;
    options.argv = {"xdg-open", target};
    spawn_detached(options);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

bool open_in_system_browser(const std::string& url) { return run_xdg_open(url); }

bool open_folder(const std::filesystem::path& folder) { return run_xdg_open(folder.string()); }

}  // namespace korv::platform
