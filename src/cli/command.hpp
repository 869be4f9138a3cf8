#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cli/invocation.hpp"

namespace quorvell::cli {

// What a flag's value is. Help and the manual page name the kind, and the
// command line refuses a value that is not of it.
enum class FlagKind {
  String,    // any text, "--title X" or "--title=X"
  Bool,      // "--raw", "--raw=false"; never takes the next argument
  Duration,  // a wait of zero or more, as "90s" or "1m30s"; "0" for none
};

// A flag of a command, written with designated initialisers:
//   {.name = "to", .help = "...", .required = true}.
// Flags have long names only (no one-letter forms).
struct Flag {
  std::string name;  // without the dashes
  std::string help;
  FlagKind kind = FlagKind::String;
  std::string defaultValue;  // as shown in help; "" shows none
  bool required = false;     // checked after the start-up hook, all at once
  // Given several times, every value is kept (Invocation::values); otherwise
  // the last one counts.
  bool repeatable = false;
  bool takesPath = false;            // completion offers file names
  std::vector<std::string> choices;  // completion offers these values

  bool boolean() const { return kind == FlagKind::Bool; }
};

using Action = std::function<base::Result<void>(Invocation&)>;
using AsyncAction = std::function<boost::asio::awaitable<base::Result<void>>(Invocation&)>;

// One entry of the command table. A command has either an action (run on the
// main thread), an async action (a coroutine run on the process io_context
// until it completes), or neither, in which case it prints its help.
struct Command {
  std::string name;
  std::string shortHelp;
  std::string longHelp;  // "" uses shortHelp
  std::vector<Flag> flags;
  Action run;
  AsyncAction runAsync;
  std::vector<Command> subcommands;
  // Runs without the start-up hook: no configuration is loaded or checked
  // and no logger is built. Subcommands do not inherit it.
  bool skipsStartup = false;
};

// The value placeholder of a flag in help ("string", "duration"; "" for a
// bool flag).
std::string_view ValueName(const Flag& flag);

// "quorvell completion bash" for the path root, completion, bash.
std::string PathText(const std::vector<const Command*>& path);

// Boolean flag and configuration texts: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBoolText(std::string_view text, bool& out);

}  // namespace quorvell::cli
