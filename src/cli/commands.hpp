#pragma once

// The program's own commands. To add one, write src/cli/<name>.cpp defining
// `Command <Name>Command();` (see version.cpp) and add one X(<Name>) line here.
// Everything else about a command (its flags, whether it skips the start-up
// hook, which flags take paths) is data in the Command it returns.
#define QUORVELL_COMMANDS(X) \
  X(Keygen)                  \
  X(Read)                    \
  X(Reply)                   \
  X(Sessions)                \
  X(Skill)                   \
  X(Start)                   \
  X(Topic)                   \
  X(Version)                 \
  X(Watch)
