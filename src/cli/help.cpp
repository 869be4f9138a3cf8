#include <algorithm>
#include <cstdio>

#include "base/quote.hpp"
#include "cli/root.hpp"

namespace quorvell::cli {
namespace {

// Held apart until every left part is known, since the column width depends on the longest.
struct FlagLine {
  std::string left;
  std::string help;
};

std::string flagBlock(std::vector<Flag> flags, const std::string* helpFor) {
  std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  std::vector<FlagLine> lines;
  bool helpDone = helpFor == nullptr;
  auto addHelp = [&] {
    lines.push_back({"  -h, --help", "help for " + *helpFor});
    helpDone = true;
  };
  for (const auto& f : flags) {
    if (!helpDone && f.name > "help") addHelp();
    const std::string_view value = ValueName(f);
    FlagLine l{"      --" + f.name + (value.empty() ? "" : " " + std::string(value)), f.help};
    if (!f.defaultValue.empty() && !(f.boolean() && f.defaultValue == "false"))
      l.help += f.kind == FlagKind::String ? " (default \"" + f.defaultValue + "\")" : " (default " + f.defaultValue + ")";
    lines.push_back(std::move(l));
  }
  if (!helpDone) addHelp();
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) out += l.left + std::string(width - l.left.size() + 3, ' ') + l.help + "\n";
  return out;
}

}  // namespace

std::string HelpText(const std::vector<const Command*>& path) {
  const Command& cmd = *path.back();
  const Command& root = *path.front();
  const bool isRoot = path.size() == 1;
  const std::string full = PathText(path);
  const bool runnable = cmd.run || cmd.runAsync;

  std::string out = cmd.longHelp.empty() ? cmd.shortHelp : cmd.longHelp;
  out += "\n\nUsage:\n";
  if (runnable || isRoot) out += "  " + full + " [flags]\n";
  if (!cmd.subcommands.empty()) out += "  " + full + " [command]\n";

  if (!cmd.subcommands.empty()) {
    out += "\nAvailable Commands:\n";
    std::vector<const Command*> subs;
    size_t width = 0;
    for (const auto& s : cmd.subcommands) {
      subs.push_back(&s);
      width = std::max(width, s.name.size());
    }
    std::sort(subs.begin(), subs.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const auto* s : subs) out += "  " + s->name + std::string(width - s->name.size() + 2, ' ') + s->shortHelp + "\n";
  }

  out += "\nFlags:\n";
  out += flagBlock(isRoot ? root.flags : cmd.flags, &cmd.name);
  if (!isRoot) {
    out += "\nGlobal Flags:\n";
    out += flagBlock(root.flags, nullptr);
  }
  if (!cmd.subcommands.empty()) out += "\nUse \"" + full + " [command] --help\" for more information about a command.\n";
  return out;
}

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
    const std::string text = HelpText(path);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  };
  return c;
}

}  // namespace quorvell::cli
