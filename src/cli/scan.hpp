#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace quorvell::cli {

// The command line as the command table reads it.
struct CommandLine {
  std::vector<const Command*> path;  // the root first, the selected command last
  FlagValues flags;                  // the root's flags and the selected command's own
  std::vector<std::string> args;     // positional arguments
  bool help = false;                 // -h or --help, the last one given
};

// Reads args (without the program name) against the command table. Each
// word is taken in turn: "--" ends the flags, a flag is looked up on the
// command selected so far and then on the root, and the first plain word
// below a command with subcommands must name one of them. A flag that takes
// a value and has no "=" takes the next argument, whatever it looks like.
// Fails on the first mistake; for an unknown command usageFor is set to the
// command path whose help the report points to.
base::Result<CommandLine> ScanCommandLine(const Command& root, const std::vector<std::string>& args,
                                          std::string& usageFor);

// Refuses a value that is not of the flag's kind, in the words of the
// command line's own report.
base::Result<void> CheckFlagValue(const Flag& flag, std::string_view value);

}  // namespace quorvell::cli
