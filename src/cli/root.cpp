#include "cli/root.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json_writer.hpp"
#include "base/quote.hpp"
#include "base/terminal_text.hpp"
#include "cli/buildinfo.hpp"
#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/scan.hpp"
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
    base::JSONWriter w;
    base::JSONObject o(w);
    o.String("error", err.message());
    o.Close();
    w.RawByte('\n');
    writeStdout(w.Buffer());
  }
  return err;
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

// Binds the configuration keys to the persistent flags, in this order, with
// what this command line gave them.
void bindFlags(const Command& root, const Invocation& inv, toolkit::Store& store) {
  const std::pair<const char*, const char*> bindings[] = {
      {"nsec_file", "nsec-file"}, {"relay", "relay"}, {"verbose", "verbose"}, {"output", "output"}};
  for (const auto& [key, name] : bindings) {
    std::string fallback;
    for (const auto& f : root.flags)
      if (f.name == name) fallback = f.defaultValue;
    const bool changed = inv.changed(name);
    const std::string value = inv.flag(name);
    auto bound = store.BindFlag(
        key, toolkit::Store::Flag{[changed] { return changed; }, [value] { return value; }, std::move(fallback)});
    if (!bound) {
      writeStderr("Error binding " + std::string(name) + " flag: " + bound.error().message() + "\n");
      std::exit(1);
    }
  }
}

base::Result<void> missingRequired(const CommandLine& line, const Invocation& inv) {
  if (line.path.size() < 2) return {};
  std::string names;
  for (const auto& f : line.path.back()->flags)
    if (f.required && !inv.changed(f.name)) names += (names.empty() ? "" : ", ") + base::Quote(f.name);
  if (names.empty()) return {};
  return base::Fail("required flag(s) " + names + " not set");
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
        {.name = "relay", .help = "relay WebSocket URL", .defaultValue = buildinfo::defaultRelay, .repeatable = true},
        {.name = "verbose", .help = "enable verbose output", .kind = FlagKind::Bool, .defaultValue = "false"},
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
  std::string usageFor;
  auto scanned = ScanCommandLine(root, args, usageFor);
  if (!scanned) return base::Fail(report(scanned.error(), wantsJSONBeforeParsing(args), usageFor));
  CommandLine& line = *scanned;
  const Command& cmd = *line.path.back();
  Invocation inv(cmd, PathText(line.path), std::move(line.flags), line.args, store);
  bindFlags(root, inv, store);
  if (line.help || !(cmd.run || cmd.runAsync)) {
    writeStdout(HelpText(line.path));
    return {};
  }

  // From here on the store resolves `output`: the start-up hook, as far as
  // it got, added the environment and the configuration file.
  if (auto hooked = startupHook(cmd, inv); !hooked) return base::Fail(report(hooked.error(), outputIsJSON(store)));
  if (auto given = missingRequired(line, inv); !given) return base::Fail(report(given.error(), outputIsJSON(store)));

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

}  // namespace quorvell::cli
