#pragma once
// Where the data root (everything the application writes) and the resource root (read-only
// files delivered beside the executable) are, and the locator that moves the data root.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korv::runtime_paths {

inline constexpr const char* DATA_ROOT_LOCATOR_NAME = "data-root.txt";
inline constexpr const char* APP_DATA_DIRECTORY_VARIABLE = "KORV_APP_DATA_DIRECTORY";
inline constexpr const char* DEFAULT_APP_DATA_DIRECTORY = "Korvel";

// Name of the per-user data folder: KORV_APP_DATA_DIRECTORY as it was when the program
// loaded ("Korvel" when unset or empty). Fixed for the life of the process.
const std::string& app_data_directory();

// True: the program always runs as the installed executable with its resources beside it.
bool is_frozen();
// The `resources` folder beside the executable.
std::filesystem::path resource_root();

// The user's local application-data folder: XDG_DATA_HOME, or ~/.local/share when it is
// unset, empty or relative.
std::filesystem::path local_app_data_folder();
// The per-user data folder (local application-data folder joined with app_data_directory(),
// absolute, symbolic links resolved). Creates nothing.
std::filesystem::path default_data_root();
std::filesystem::path data_root_locator_path();

// Decodes bytes that are not UTF-8 from a legacy code page to UTF-8; nullopt when they are
// not valid in that code page (or there is no such code page to try).
using CodePageDecoder = std::function<std::optional<std::string>(std::string_view bytes)>;
// Decoder for a named code set through iconv ("GBK", "CP1252", ...).
CodePageDecoder code_set_decoder(std::string code_set);
// The code set of the user's locale (LC_ALL, LC_CTYPE, LANG); tries nothing when it is UTF-8.
std::optional<std::string> decode_system_code_page(std::string_view bytes);

// The data root named by the locator, or nullopt when the locator is missing, unreadable,
// undecodable, blank or relative. Never throws for the locator's sake.
std::optional<std::filesystem::path> read_configured_data_root(
    const CodePageDecoder& decode_code_page = decode_system_code_page);
// Records `path` as the data root of the next start and returns the resolved path written.
// Throws ValidationError "数据目录必须是绝对路径" for a relative path, and the file-system error
// when the locator cannot be written (the old locator then stays).
std::filesystem::path write_configured_data_root(const std::filesystem::path& path);
// The data root of this start: the locator's folder when it names one, else default_data_root().
std::filesystem::path data_root();

// Absolute, symbolic links resolved as far as the path exists, no trailing separator; the
// path need not exist. Throws std::filesystem::filesystem_error.
std::filesystem::path resolve_path(const std::filesystem::path& path);
// The user's home folder: HOME, else the password database.
std::filesystem::path home_folder();
// "~" or "~/..." to the home folder, "~name/..." to that user's; anything else unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

}  // namespace korv::runtime_paths
