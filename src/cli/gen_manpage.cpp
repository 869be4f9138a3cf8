// Writes the manual page, made from the command table, at build time:
//   quorvell_manpage OUTPUT
#include <cstdio>
#include <fstream>

#include "cli/buildinfo.hpp"
#include "cli/manpage.hpp"
#include "cli/root.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::string date(quorvell::cli::buildinfo::date);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << quorvell::cli::ManPage(quorvell::cli::RootCommand(), quorvell::cli::buildinfo::version, date.substr(0, 10));
  out.close();
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
