#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace quorvell::cli {

// Parses the command line, runs the selected command and returns the exit
// status; failures are reported on standard error.
int Main(int argc, char** argv);

// Parses args (without the program name) against the command table root and
// runs the selected command with store as the configuration store. On
// failure the parser's "Error: ..." report has been written; the caller adds
// its own line.
base::Result<void> Execute(const Command& root, const std::vector<std::string>& args, toolkit::Store& store);

// The command table: root with its persistent flags, the program's commands,
// help and completion. Built once.
const Command& RootCommand();

// Generated help of the command at the end of path (path[0] is the root).
std::string HelpText(const std::vector<const Command*>& path);

// Completion script for "bash", "zsh", "fish" or "powershell", generated from
// the command table.
std::string CompletionScript(const Command& root, std::string_view shell);

}  // namespace quorvell::cli
