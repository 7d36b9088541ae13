#pragma once
// What the download-test and recovery-download children share around their run: the four
// session options naming the lease the console took for them, the parse of their command line,
// and the lease's release at their end.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace korv::generation {

struct ChildSession {
  std::string database;
  std::string kind;  // "doubao" or "enterprise"
  std::string profile_id;
  std::string owner_id;

  // "--database", "--session-kind", "--session-profile-id", "--session-owner-id", all optional.
  void add_options(CLI::App& parser);
  bool complete() const;
  // Gives the lease back when all four options were given; a failure is logged under `tag`.
  void release(std::string_view tag) const;
};

// Parses `arguments` (the program name, then what follows the mode word); the exit status and
// the parser's text when they cannot be read, else nothing.
std::optional<int> parse_child_arguments(CLI::App& parser, const std::vector<std::string>& arguments);

}  // namespace korv::generation
