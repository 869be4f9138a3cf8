#include "cli/scan.hpp"

#include <map>

#include "base/duration.hpp"
#include "base/quote.hpp"

namespace quorvell::cli {
namespace {

base::Error invalid(std::string_view flagText, std::string_view value, base::Error why) {
  return base::Error("invalid argument " + base::Quote(value) + " for \"" + std::string(flagText) + "\" flag",
                     std::move(why));
}

base::Result<void> checkBool(std::string_view flagText, std::string_view value) {
  bool b;
  if (!ParseBoolText(value, b)) return base::Fail(invalid(flagText, value, base::Error("invalid syntax")));
  return {};
}

// The selected command's own flags first, then the root's.
const Flag* findFlag(const std::vector<const Command*>& path, std::string_view name) {
  for (const auto& f : path.back()->flags)
    if (f.name == name) return &f;
  for (const auto& f : path.front()->flags)
    if (f.name == name) return &f;
  return nullptr;
}

const Command* findSubcommand(const Command& cmd, std::string_view name) {
  for (const auto& sub : cmd.subcommands)
    if (sub.name == name) return &sub;
  return nullptr;
}

}  // namespace

base::Result<void> CheckFlagValue(const Flag& flag, std::string_view value) {
  const std::string flagText = "--" + flag.name;
  switch (flag.kind) {
    case FlagKind::String:
      return {};
    case FlagKind::Bool:
      return checkBool(flagText, value);
    case FlagKind::Duration: {
      auto d = base::ParseDuration(value);
      if (!d) return base::Fail(invalid(flagText, value, d.error()));
      if (*d < std::chrono::nanoseconds(0))
        return base::Fail(invalid(flagText, value, base::Error("a duration of zero or more is needed")));
      return {};
    }
  }
  return {};
}

base::Result<CommandLine> ScanCommandLine(const Command& root, const std::vector<std::string>& args,
                                          std::string& usageFor) {
  CommandLine line;
  line.path.push_back(&root);
  std::map<const Flag*, std::vector<std::string>> given;
  bool onlyArgs = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!onlyArgs && a == "--") {
      onlyArgs = true;
      continue;
    }
    if (!onlyArgs && a.size() > 1 && a[0] == '-' && a[1] == '-') {
      const std::string_view body = std::string_view(a).substr(2);
      const size_t eq = body.find('=');
      const std::string name(body.substr(0, eq));
      const bool hasValue = eq != std::string_view::npos;
      const std::string_view attached = hasValue ? body.substr(eq + 1) : std::string_view();
      if (name == "help") {
        if (hasValue) {
          if (auto ok = checkBool("-h, --help", attached); !ok) return tl::unexpected(ok.error());
          ParseBoolText(attached, line.help);
        } else {
          line.help = true;
        }
        continue;
      }
      const Flag* f = findFlag(line.path, name);
      if (!f) return base::Fail("unknown flag: --" + name);
      std::string value;
      if (hasValue) {
        value = attached;
      } else if (f->boolean()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return base::Fail("flag needs an argument: --" + name);
      }
      if (auto ok = CheckFlagValue(*f, value); !ok) return tl::unexpected(ok.error());
      given[f].push_back(std::move(value));
      continue;
    }
    if (!onlyArgs && a.size() > 1 && a[0] == '-') {
      // One-letter forms: only -h exists, and it may be repeated ("-hh").
      for (size_t k = 1; k < a.size(); ++k)
        if (a[k] != 'h') return base::Fail(std::string("unknown shorthand flag: '") + a[k] + "' in " + a);
      line.help = true;
      continue;
    }
    const Command& cur = *line.path.back();
    if (!onlyArgs && !cur.subcommands.empty() && line.args.empty()) {
      const Command* next = findSubcommand(cur, a);
      if (!next) {
        usageFor = PathText(line.path);
        return base::Fail("unknown command " + base::Quote(a) + " for " + base::Quote(usageFor));
      }
      line.path.push_back(next);
      continue;
    }
    line.args.push_back(a);
  }

  // Values given to a command that was passed on the way are dropped.
  auto take = [&](const Command& cmd) {
    for (const auto& f : cmd.flags) {
      auto it = given.find(&f);
      line.flags[f.name] = FlagValue{&f, it == given.end() ? std::vector<std::string>() : std::move(it->second)};
    }
  };
  take(root);
  if (line.path.size() > 1) take(*line.path.back());
  return line;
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

}  // namespace quorvell::cli
