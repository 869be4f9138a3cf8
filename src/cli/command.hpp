#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "toolkit/config/store.hpp"

namespace quorvell::cli {

// A flag of a command. Flags have long names only (no one-letter forms);
// string flags take a value ("--title X" or "--title=X"), bool flags are
// "--raw" or "--raw=false".
struct Flag {
  std::string name;  // without the dashes
  std::string help;
  std::string defaultValue;  // as shown in help; "" shows none
  bool isBool = false;
  bool required = false;  // checked after the start-up hook, all at once
  bool takesPath = false;  // completion offers file names
  std::vector<std::string> choices;  // completion offers these values
};

class Invocation;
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

// What a running command sees of its command line and of the process.
class Invocation {
 public:
  struct FlagState {
    std::string value;  // as given, or the flag's default
    bool changed = false;
    bool isBool = false;
  };

  Invocation(const Command& command, std::string path, std::map<std::string, FlagState, std::less<>> flags,
             std::vector<std::string> args, toolkit::Store& store);

  const Command& command() const { return command_; }
  // "quorvell completion bash".
  const std::string& path() const { return path_; }
  // Value of one of the command's own flags or of a persistent flag.
  std::string flag(std::string_view name) const;
  bool boolFlag(std::string_view name) const;
  bool changed(std::string_view name) const;
  // Positional arguments; only `help` looks at them, others ignore them.
  const std::vector<std::string>& args() const { return args_; }
  // The process-wide configuration store; read keys from it (relay, nsec_file)
  // at the moment they are needed.
  toolkit::Store& store() const { return store_; }

  // The print operation of commands: results go to standard error.
  void print(std::string_view text) const;
  // Whether results are wanted as JSON: the resolved `output` is exactly "json".
  bool wantsJSON() const;
  // Writes a JSON result to standard output and flushes it, so a reader sees
  // each document or line as soon as it is made.
  void printJSON(std::string_view text) const;
  // Writes a result to standard output and flushes it; a failed write is the
  // command's error.
  base::Result<void> printOut(std::string_view text) const;

 private:
  const Command& command_;
  std::string path_;
  std::map<std::string, FlagState, std::less<>> flags_;
  std::vector<std::string> args_;
  toolkit::Store& store_;
};

// Boolean flag and configuration texts: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBoolText(std::string_view text, bool& out);

}  // namespace quorvell::cli
