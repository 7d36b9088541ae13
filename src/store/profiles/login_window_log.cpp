#include "store/profiles/login_window_log.h"

#include <fstream>
#include <iterator>

#include "store/base/text.h"

namespace korv {

std::optional<LoginWindowRecord> read_login_window_record(const std::filesystem::path& profile_dir) {
  std::ifstream in(profile_dir / PROFILE_LOGIN_LOG_NAME, std::ios::binary);
  if (!in) return std::nullopt;
  // An error text may carry a path that is not UTF-8; the answer is JSON.
  const std::string line = text::trim(text::sanitize_utf8(std::string(std::istreambuf_iterator<char>(in), {})));
  if (line.empty()) return std::nullopt;
  LoginWindowRecord record;
  record.message = line;
  if (line.rfind(LOG_WINDOW_FAILED, 0) == 0)
    record.state = "failed";
  else if (line == LOG_WINDOW_CLOSED)
    record.state = "closed";
  else
    record.state = "open";
  return record;
}

}  // namespace korv
