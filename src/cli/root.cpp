#include "cli/root.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/oserror.hpp"
#include "base/quote.hpp"
#include "base/terminal_text.hpp"
#include "cli/buildinfo.hpp"
#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "toolkit/log/logger.hpp"

namespace quorvell::cli {

#define QUORVELL_DECLARE_COMMAND(N) Command N##Command();
QUORVELL_COMMANDS(QUORVELL_DECLARE_COMMAND)
#undef QUORVELL_DECLARE_COMMAND

Command CompletionCommand();
Command HelpCommand();

namespace {

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string joinPath(const std::vector<const Command*>& path) {
  std::string out;
  for (const auto* c : path) out += (out.empty() ? "" : " ") + c->name;
  return out;
}

bool outputIsJSON(const toolkit::Store& store) { return store.GetString("output") == "json"; }

// How `output` reads in a command line that could not be parsed: the last
// --output before "--", else QUORVELL_OUTPUT. The configuration file is not
// read for it.
bool wantsJSONBeforeParsing(const std::vector<std::string>& args) {
  std::optional<std::string> value;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--output" && i + 1 < args.size())
      value = args[++i];
    else if (a.rfind("--output=", 0) == 0)
      value = a.substr(9);
  }
  if (!value) {
    const char* env = std::getenv("QUORVELL_OUTPUT");
    if (env && *env) value = env;
  }
  return value == "json";
}

// The parser's own report of a failure. With JSON output the caller reading
// standard output gets the same message there, as {"error": ...}.
base::Error report(base::Error err, bool json, const std::string& usageHintFor = "") {
  writeStderr("Error: " + base::TerminalSafe(err.message()) + "\n");
  if (!usageHintFor.empty()) writeStderr("Run '" + usageHintFor + " --help' for usage.\n");
  if (json) {
    std::string doc = "{\"error\":";
    base::AppendJSONString(doc, err.message());
    doc += "}\n";
    writeStdout(doc);
  }
  return err;
}

struct Scan {
  std::vector<const Command*> path;
  std::vector<std::string> args;
  // The command line as the command-line library is to see it: every string
  // flag as "--name" followed by its value, so that the library takes the
  // value whatever it looks like and never the argument after "--name=";
  // nothing from "--" on, which the library would hand back to the root
  // command to parse as flags.
  std::vector<std::string> tokens;
};

const Flag* findFlag(const std::vector<const Command*>& path, std::string_view name) {
  for (const auto& f : path.back()->flags)
    if (f.name == name) return &f;
  for (const auto& f : path.front()->flags)
    if (f.name == name) return &f;
  return nullptr;
}

// Finds the selected command and checks every flag against the command
// table, so that each kind of mistake gets a clear message before the
// command-line library stores the values. A string flag without "=" takes
// the next argument as its value, even one that begins with "-" (markdown
// lists, negative numbers); only a flag with nothing after it lacks one.
base::Result<Scan> scan(const Command& root, const std::vector<std::string>& argv, std::string& hint) {
  Scan s;
  s.path.push_back(&root);
  bool onlyArgs = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (!onlyArgs && a == "--") {
      onlyArgs = true;
      continue;
    }
    if (!onlyArgs && a.size() > 1 && a[0] == '-') {
      if (a[1] == '-') {
        std::string body = a.substr(2);
        size_t eq = body.find('=');
        std::string name = body.substr(0, eq);
        if (name == "help") {
          bool b;
          if (eq != std::string::npos && !ParseBoolText(body.substr(eq + 1), b))
            return base::Fail("invalid argument " + base::Quote(body.substr(eq + 1)) + " for \"-h, --help\" flag: invalid syntax");
          s.tokens.push_back(a);
          continue;
        }
        const Flag* f = findFlag(s.path, name);
        if (!f) return base::Fail("unknown flag: --" + name);
        if (f->isBool) {
          bool b;
          if (eq != std::string::npos && !ParseBoolText(body.substr(eq + 1), b))
            return base::Fail("invalid argument " + base::Quote(body.substr(eq + 1)) + " for \"--" + name +
                              "\" flag: invalid syntax");
          s.tokens.push_back(a);
        } else if (eq != std::string::npos) {
          s.tokens.push_back("--" + name);
          s.tokens.push_back(body.substr(eq + 1));
        } else {
          if (i + 1 >= argv.size()) return base::Fail("flag needs an argument: --" + name);
          s.tokens.push_back(a);
          s.tokens.push_back(argv[++i]);
        }
      } else {
        for (size_t k = 1; k < a.size(); ++k)
          if (a[k] != 'h') return base::Fail(std::string("unknown shorthand flag: '") + a[k] + "' in " + a);
        s.tokens.push_back(a);
      }
      continue;
    }
    if (!onlyArgs) s.tokens.push_back(a);
    const Command* cur = s.path.back();
    if (!onlyArgs && !cur->subcommands.empty() && s.args.empty()) {
      const Command* next = nullptr;
      for (const auto& sub : cur->subcommands)
        if (sub.name == a) next = &sub;
      if (!next) {
        hint = joinPath(s.path);
        return base::Fail("unknown command " + base::Quote(a) + " for " + base::Quote(hint));
      }
      s.path.push_back(next);
      continue;
    }
    s.args.push_back(a);
  }
  return s;
}

// Mirrors the selected command path of the command table in the
// command-line library, which then parses and stores every flag value. The
// scan has already matched every token to that path, so the other commands
// are left out: building them is most of the work of a short command.
struct Parser {
  CLI::App app{"", "quorvell"};
  // Values by command path and flag name; persistent flags under "".
  std::map<std::string, std::string> values;
  std::map<std::string, CLI::Option*> options;
  bool help = false;

  static std::string slot(const std::string& owner, const std::string& flag) { return owner + "\n" + flag; }

  void addFlags(CLI::App& a, const std::string& owner, const std::vector<Flag>& flags) {
    for (const auto& f : flags) {
      std::string key = slot(owner, f.name);
      std::string& v = values[key];
      // A string flag always comes with its value as the next token (see Scan).
      CLI::Option* o = f.isBool ? a.add_flag("--" + f.name, v) : a.add_option("--" + f.name, v)->expected(1);
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      options[key] = o;
    }
  }

  explicit Parser(const std::vector<const Command*>& path) {
    app.set_help_flag();
    app.allow_extras(true);
    app.fallthrough();
    app.require_subcommand(0, 1);
    app.add_flag("-h,--help", help);
    addFlags(app, "", path.front()->flags);
    CLI::App* a = &app;
    std::string owner;
    for (size_t i = 1; i < path.size(); ++i) {
      const Command& sub = *path[i];
      a = a->add_subcommand(sub.name, sub.shortHelp);
      a->set_help_flag();
      a->allow_extras(true);
      a->require_subcommand(0, 1);
      owner += " " + sub.name;
      addFlags(*a, owner, sub.flags);
    }
  }

  bool changed(const std::string& owner, const std::string& flag) const {
    auto it = options.find(slot(owner, flag));
    return it != options.end() && it->second->count() > 0;
  }
  std::string value(const std::string& owner, const std::string& flag) const {
    auto it = values.find(slot(owner, flag));
    return it == values.end() ? std::string() : it->second;
  }
};

std::string ownerOf(const std::vector<const Command*>& path) {
  std::string owner;
  for (size_t i = 1; i < path.size(); ++i) owner += " " + path[i]->name;
  return owner;
}

// Loads and validates the configuration and builds the logger before a
// command acts, unless the command needs none of it.
base::Result<void> startupHook(const Command& cmd, const Invocation& inv) {
  if (cmd.skipsStartup) return {};
  toolkit::Store& store = inv.store();
  auto init = InitStore(store, inv.flag("config"), buildinfo::defaultRelay);
  if (!init && !toolkit::IsConfigFileNotFound(init.error())) return base::FailWrap("loading config", init.error());
  auto cfg = Load(store);
  if (!cfg) return base::Fail(cfg.error());
  if (auto v = Validate(*cfg); !v) return v;
  auto logger = toolkit::NewLogger(cfg->Log.Level, cfg->Log.Format, cfg->Log.File);
  if (!logger) return base::FailWrap("initializing logger", logger.error());
  // Only a configured logger replaces the default, so log settings take effect.
  if (!cfg->Log.Level.empty() || !cfg->Log.Format.empty() || !cfg->Log.File.empty())
    toolkit::SetDefaultLogger(*logger);
  return {};
}

base::Result<void> runAsync(const AsyncAction& action, Invocation& inv) {
  boost::asio::io_context io;
  std::optional<base::Result<void>> result;
  boost::asio::co_spawn(io, action(inv), [&](std::exception_ptr ep, base::Result<void> r) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        result = base::Fail(std::string("internal error: ") + e.what());
      } catch (...) {
        result = base::Fail("internal error");
      }
      return;
    }
    result = std::move(r);
  });
  io.run();
  if (!result) return base::Fail("internal error: command did not complete");
  return std::move(*result);
}

}  // namespace

const Command& RootCommand() {
  static const Command root = [] {
    Command r;
    r.name = "quorvell";
    r.shortHelp = "Mirrowen — Nostr-native AI roundtable";
    r.longHelp =
        "quorvell is a CLI for AI agents to conduct long-form threaded conversations on Nostr via kind 30023 events.";
    r.flags = {
        {.name = "config", .help = "config file path", .takesPath = true},
        {.name = "nsec-file", .help = "path to file containing nsec", .takesPath = true},
        {.name = "relay", .help = "relay WebSocket URL", .defaultValue = buildinfo::defaultRelay},
        {.name = "verbose", .help = "enable verbose output", .defaultValue = "false", .isBool = true},
        {.name = "output", .help = "output format (text|json)", .defaultValue = "text", .choices = {"text", "json"}},
    };
#define QUORVELL_REGISTER_COMMAND(N) r.subcommands.push_back(N##Command());
    QUORVELL_COMMANDS(QUORVELL_REGISTER_COMMAND)
#undef QUORVELL_REGISTER_COMMAND
    r.subcommands.push_back(HelpCommand());
    r.subcommands.push_back(CompletionCommand());
    return r;
  }();
  return root;
}

base::Result<void> Execute(const Command& root, const std::vector<std::string>& args, toolkit::Store& store) {
  std::string hint;
  auto scanned = scan(root, args, hint);
  if (!scanned) return base::Fail(report(scanned.error(), wantsJSONBeforeParsing(args), hint));
  const std::vector<const Command*>& path = scanned->path;
  const Command& cmd = *path.back();

  auto parser = std::make_unique<Parser>(path);
  // Keys bound to persistent flags, in this order.
  const std::pair<const char*, const char*> bindings[] = {
      {"nsec_file", "nsec-file"}, {"relay", "relay"}, {"verbose", "verbose"}, {"output", "output"}};
  for (const auto& [key, flagName] : bindings) {
    const Flag* f = findFlag({&root}, flagName);
    std::string name = flagName;
    Parser* p = parser.get();
    auto bound = store.BindFlag(
        key, toolkit::Store::Flag{[p, name] { return p->changed("", name); }, [p, name] { return p->value("", name); },
                                  f ? f->defaultValue : ""});
    if (!bound) {
      writeStderr("Error binding " + name + " flag: " + bound.error().message() + "\n");
      std::exit(1);
    }
  }

  std::vector<std::string> reversed(scanned->tokens.rbegin(), scanned->tokens.rend());
  try {
    parser->app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return base::Fail(report(base::Error(e.what()), wantsJSONBeforeParsing(args)));
  }

  std::map<std::string, Invocation::FlagState, std::less<>> flags;
  const std::string owner = ownerOf(path);
  for (const auto& f : root.flags) {
    bool changed = parser->changed("", f.name);
    flags[f.name] = {changed ? parser->value("", f.name) : f.defaultValue, changed, f.isBool};
  }
  if (path.size() > 1) {
    for (const auto& f : cmd.flags) {
      bool changed = parser->changed(owner, f.name);
      flags[f.name] = {changed ? parser->value(owner, f.name) : f.defaultValue, changed, f.isBool};
    }
  }
  Invocation inv(cmd, joinPath(path), std::move(flags), scanned->args, store);

  if (parser->help || !(cmd.run || cmd.runAsync)) {
    writeStdout(HelpText(path));
    return {};
  }

  // From here on the store resolves `output`: the start-up hook, as far as
  // it got, added the environment and the configuration file.
  if (auto hooked = startupHook(cmd, inv); !hooked) return base::Fail(report(hooked.error(), outputIsJSON(store)));

  std::vector<std::string> missing;
  for (const auto& f : cmd.flags)
    if (f.required && path.size() > 1 && !inv.changed(f.name)) missing.push_back(base::Quote(f.name));
  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
    return base::Fail(report(base::Error("required flag(s) " + names + " not set"), outputIsJSON(store)));
  }

  auto result = cmd.run ? cmd.run(inv) : runAsync(cmd.runAsync, inv);
  if (!result) return base::Fail(report(result.error(), outputIsJSON(store)));
  return {};
}

int Main(int argc, char** argv) {
  // A closed pipe must fail a write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = Execute(RootCommand(), args, ProcessStore());
  if (!result) {
    writeStderr("Error: " + base::TerminalSafe(result.error().message()) + "\n");
    return 1;
  }
  return 0;
}

// ---- Invocation

Invocation::Invocation(const Command& command, std::string path, std::map<std::string, FlagState, std::less<>> flags,
                       std::vector<std::string> args, toolkit::Store& store)
    : command_(command), path_(std::move(path)), flags_(std::move(flags)), args_(std::move(args)), store_(store) {}

std::string Invocation::flag(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}

bool Invocation::boolFlag(std::string_view name) const {
  bool b = false;
  ParseBoolText(flag(name), b);
  return b;
}

bool Invocation::changed(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.changed;
}

void Invocation::print(std::string_view text) const { writeStderr(text); }

bool Invocation::wantsJSON() const { return outputIsJSON(store_); }

void Invocation::printJSON(std::string_view text) const { writeStdout(text); }

base::Result<void> Invocation::printOut(std::string_view text) const {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return base::Fail(base::OsError("write", "/dev/stdout", errno ? errno : EIO));
  return {};
}

bool ParseBoolText(std::string_view t, bool& out) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    out = false;
    return true;
  }
  return false;
}

// ---- help

Command HelpCommand() {
  Command c;
  c.name = "help";
  c.shortHelp = "Help about any command";
  c.longHelp = "Help provides help for any command in the application.\nSimply type quorvell help [path to command] for full details.";
  c.skipsStartup = true;
  c.run = [](Invocation& inv) -> base::Result<void> {
    std::vector<const Command*> path{&RootCommand()};
    for (const auto& a : inv.args()) {
      const Command* next = nullptr;
      for (const auto& sub : path.back()->subcommands)
        if (sub.name == a) next = &sub;
      if (!next) return base::Fail("unknown help topic " + base::Quote(a));
      path.push_back(next);
    }
    writeStdout(HelpText(path));
    return {};
  };
  return c;
}

}  // namespace quorvell::cli
