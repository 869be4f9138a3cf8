#pragma once

#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace quorvell::cli {

// The manual page quorvell(1) in roff, made from the command table and its
// help texts, so that it says what --help says: every command with its
// flags, the settings with their flags, variables and defaults, the files,
// the environment, the exit status and examples. date is YYYY-MM-DD.
std::string ManPage(const Command& root, std::string_view version, std::string_view date);

}  // namespace quorvell::cli
