#include "cli/root.hpp"

#include <cstdio>

namespace quorvell::cli {

int Main(int, char**) {
  std::fputs("quorvell: not built yet\n", stderr);
  return 0;
}

}  // namespace quorvell::cli
