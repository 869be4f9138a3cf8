#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "toolkit/config/store.hpp"

namespace quorvell::cli {

struct Command;
struct Flag;

// How one flag of the selected command, or a persistent one, was given.
struct FlagValue {
  const Flag* flag = nullptr;
  std::vector<std::string> given;  // every value given, in order; empty when not set
};
using FlagValues = std::map<std::string, FlagValue, std::less<>>;

// What a running command sees of its command line and of the process.
class Invocation {
 public:
  Invocation(const Command& command, std::string path, FlagValues flags, std::vector<std::string> args,
             toolkit::Store& store);

  const Command& command() const { return command_; }
  // "quorvell completion bash".
  const std::string& path() const { return path_; }
  // Value of one of the command's own flags or of a persistent flag: the
  // last one given, else the flag's default. A repeatable flag gives its
  // values joined by commas.
  std::string flag(std::string_view name) const;
  // Every value of a repeatable flag, in order; the default alone (if any)
  // when none was given.
  std::vector<std::string> values(std::string_view name) const;
  bool boolFlag(std::string_view name) const;
  // A duration flag's value; the command line has already refused bad ones.
  base::Result<std::chrono::nanoseconds> duration(std::string_view name) const;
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
  const FlagValue* find(std::string_view name) const;

  const Command& command_;
  std::string path_;
  FlagValues flags_;
  std::vector<std::string> args_;
  toolkit::Store& store_;
};

}  // namespace quorvell::cli
