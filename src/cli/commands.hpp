#pragma once

// The program's own commands. To add one, write src/cli/<name>.cpp defining
// `Command <Name>Command();` (see version.cpp) and add one X(<Name>) line here.
#define QUORVELL_COMMANDS(X) \
  X(Skill)                   \
  X(Watch)                   \
  X(Version)
