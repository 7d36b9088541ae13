#include "cloud/installer_referral.h"

#include "cloud/cloud_client.h"
#include "store/base/files.h"
#include "store/base/text.h"
#include "store/runtime/runtime_paths.h"

namespace korv::cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REFERRAL_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

bool is_referral_code(std::string_view code) {
  if (code.size() < 6 || code.size() > 8) return false;
  return code.find_first_not_of(REFERRAL_ALPHABET) == std::string_view::npos;
}

// The cloud has ruled on the code with these statuses; anything else may pass.
bool is_final_refusal(int status) { return status == 400 || status == 403 || status == 404 || status == 409; }

}  // namespace

fs::path installer_referral_path() {
  return runtime_paths::default_data_root() / std::string(INSTALLER_REFERRAL_FILE_NAME);
}

std::optional<std::string> read_installer_referral_code() {
  std::string bytes;
  try {
    std::error_code ec;
    const auto path = installer_referral_path();
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    bytes = read_file_bytes(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  auto code = text::to_upper_ascii(text::trim(bytes));
  if (!is_referral_code(code)) return std::nullopt;
  return code;
}

void clear_installer_referral_code() {
  try {
    std::error_code ignored;
    fs::remove(installer_referral_path(), ignored);
  } catch (const std::exception&) {
    // The code is only a candidate: a file that cannot be deleted is offered again, and the
    // cloud decides again.
  }
}

void apply_installer_referral_after_login(CloudClient& client) {
  const auto code = read_installer_referral_code();
  if (!code) return;
  try {
    const auto summary = client.partner_summary();
    const auto referral = summary.find("referralCode");
    const bool can_bind = referral != summary.end() && referral->is_object() && referral->contains("canBind") &&
                          (*referral)["canBind"].is_boolean() && (*referral)["canBind"].get<bool>();
    if (!can_bind) {
      clear_installer_referral_code();
      return;
    }
    client.bind_referral_code(*code, std::string(INSTALLER_REFERRAL_SOURCE));
    clear_installer_referral_code();
  } catch (const CloudApiError& error) {
    if (is_final_refusal(error.status_code())) clear_installer_referral_code();
  } catch (const std::exception&) {
    // A broken answer is no ruling: the code waits for the next sign-in, and the sign-in stands.
  }
}

}  // namespace korv::cloud
