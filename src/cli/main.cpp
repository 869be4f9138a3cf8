/*
 * Passes the arguments on and returns the result as exit status.
 */
#include "cli/root.hpp"

int main(int argc, char** argv) { return quorvell::cli::Main(argc, argv); }
