#include "generation/child_session.h"

#include <CLI/CLI.hpp>

#include <exception>

#include "platform/log.h"
#include "store/db/database.h"
#include "store/profiles/profile_sessions.h"

namespace korv::generation {

void ChildSession::add_options(CLI::App& parser) {
  parser.add_option("--database", database, "Store file, used only to release the lease");
  parser.add_option("--session-kind", kind, "Lease kind")->check(CLI::IsMember({"doubao", "enterprise"}));
  parser.add_option("--session-profile-id", profile_id, "Lease profile id");
  parser.add_option("--session-owner-id", owner_id, "Lease owner id");
}

bool ChildSession::complete() const {
  return !database.empty() && !kind.empty() && !profile_id.empty() && !owner_id.empty();
}

void ChildSession::release(std::string_view tag) const {
  if (!complete()) return;
  try {
    profile_sessions::release(LocalDatabase(database), kind, profile_id, owner_id);
  } catch (const std::exception& error) {
    platform::log_error(tag, std::string("the profile lease could not be released: ") + error.what());
  }
}

std::optional<int> parse_child_arguments(CLI::App& parser, const std::vector<std::string>& arguments) {
  try {
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
    parser.parse(reversed);
  } catch (const CLI::ParseError& error) {
    return parser.exit(error);
  }
  return std::nullopt;
}

}  // namespace korv::generation
