#pragma once

namespace quorvell::cli {

// Parses the command line, runs the selected command and returns the exit status.
int Main(int argc, char** argv);

}  // namespace quorvell::cli
