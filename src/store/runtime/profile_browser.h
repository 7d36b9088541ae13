#pragma once
// Whether a Chrome profile folder is held by a running Chrome, judged from Chrome's own lock
// files without running any outside command, and ending the Chrome that holds it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korv::profile_browser {

inline constexpr const char* SINGLETON_LOCK_NAME = "SingletonLock";
inline constexpr const char* LOCK_FILE_NAME = "lockfile";

// Never throws: a missing folder, missing lock files or an unreadable link answer as documented.
bool profile_browser_in_use(const std::filesystem::path& profile_dir);
// The process named by the folder's SingletonLock link, only while that process really is a
// Chrome started on this folder (the link outlives Chrome; its pid may belong to another program
// by now).
std::vector<pid_t> profile_browser_pids(const std::filesystem::path& profile_dir);
// Sends the terminate signal to each of profile_browser_pids; answers how many were signalled.
int close_profile_browsers(const std::filesystem::path& profile_dir);

// Whether the folder holds Chrome's "Local State" file, which a profile in which someone has
// signed in always has. Never throws.
bool has_chrome_local_state(const std::filesystem::path& profile_dir);

// Whether a /proc cmdline (arguments separated by NUL) holds the argument
// "--user-data-dir=<folder>" exactly, the folder in its resolved form.
bool command_line_names_profile(const std::string& cmdline, const std::filesystem::path& folder);

}  // namespace korv::profile_browser
