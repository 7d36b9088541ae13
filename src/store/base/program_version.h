#pragma once
// The program version: the one constant read by the console's application and health answer,
// the updater and the worker revision.
#include <string_view>

namespace korv {

inline constexpr std::string_view PROGRAM_VERSION = "1.21.4";

}  // namespace korv
