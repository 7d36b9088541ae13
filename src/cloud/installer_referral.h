#pragma once
// The installer's referral code: "pending-referral-code.txt" in the per-user data folder (not
// the data root, so it survives a move of the data root). The installer writes it; the console
// only reads it, offers it to the cloud once, and deletes it when the cloud has ruled on it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korv::cloud {

class CloudClient;

inline constexpr std::string_view INSTALLER_REFERRAL_FILE_NAME = "pending-referral-code.txt";

// `installer_referral_path`
std::filesystem::path installer_referral_path();
// `read_installer_referral_code`: the trimmed, upper-cased code when it has 6 to 8 characters of
// "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"; nothing for a missing, unreadable or other file. Changes
// nothing.
std::optional<std::string> read_installer_referral_code();
// `clear_installer_referral_code`: deletes the file; every failure is ignored.
void clear_installer_referral_code();

// `apply_installer_referral_after_login`: after a password or phone sign-in, binds the code when
// the partner summary allows it. The file goes when the cloud has ruled (bound, cannot bind, or a
// 400, 403, 404 or 409); it stays for the next sign-in after any other failure. Never throws: the
// sign-in has already succeeded.
void apply_installer_referral_after_login(CloudClient& client);

}  // namespace korv::cloud
