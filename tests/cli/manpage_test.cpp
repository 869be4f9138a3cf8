// The manual page made at build time, as `man` shows it: rendered without a
// warning, with the sections a manual page has, and every command and flag of
// the program's own table in it, each flag under its command.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cli/root.hpp"
#include "cli_fixture.hpp"

namespace {

using qvtest::CliTest;
using quorvell::cli::Command;

class ManPage : public CliTest {
 protected:
  // The page rendered 80 columns wide, and what man said on standard error.
  qvtest::RunResult render() {
    auto e = env;
    e["MANWIDTH"] = "80";
    return qvtest::Run({"--warnings", "-l", QUORVELL_MANPAGE}, {cwd, e, std::nullopt, "/usr/bin/man", ""});
  }
};

// The text under each heading: ".SH" headings start a line, ".SS" headings
// are indented by three blanks.
std::map<std::string, std::string> sections(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    bool heading = (!line.empty() && line[0] != ' ') || (line.rfind("   ", 0) == 0 && line.size() > 3 && line[3] != ' ');
    if (heading && line.rfind("QUORVELL(1)", 0) != 0 && line.find("QUORVELL(1)") == std::string::npos) {
      current = line.substr(line.find_first_not_of(' '));
      out[current];
      continue;
    }
    out[current] += line + "\n";
  }
  return out;
}

void expectCommand(const Command& cmd, const std::string& path, const std::map<std::string, std::string>& secs) {
  const std::string full = path + " " + cmd.name;
  auto it = secs.find(full);
  ASSERT_NE(it, secs.end()) << "no section " << full;
  for (const auto& f : cmd.flags)
    EXPECT_NE(it->second.find("--" + f.name), std::string::npos) << "--" << f.name << " under " << full << ":\n"
                                                                   << it->second;
  for (const auto& sub : cmd.subcommands) expectCommand(sub, full, secs);
}

TEST_F(ManPage, RendersWithoutWarningsAndNamesEveryCommandAndFlag) {
  if (::access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
  auto r = render();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "warnings while rendering";
  auto secs = sections(r.out);
  for (const char* s : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "GLOBAL FLAGS", "CONFIGURATION", "FILES",
                        "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"})
    EXPECT_TRUE(secs.count(s)) << "no section " << s;
  const Command& root = quorvell::cli::RootCommand();
  EXPECT_NE(secs["NAME"].find("quorvell - " + root.shortHelp), std::string::npos) << secs["NAME"];
  for (const auto& cmd : root.subcommands) expectCommand(cmd, "quorvell", secs);
  for (const auto& f : root.flags)
    EXPECT_NE(secs["GLOBAL FLAGS"].find("--" + f.name), std::string::npos) << "--" << f.name;
  for (const char* key : {"nsec_file", "relay", "output", "verbose", "log.level", "log.format", "log.file",
                          "QUORVELL_RELAY", "QUORVELL_LOG_FILE"})
    EXPECT_NE(secs["CONFIGURATION"].find(key), std::string::npos) << key;
  // Each flag's value is named as help names its kind.
  for (const char* entry : {"--give-up-after duration", "--session value"})
    EXPECT_NE(secs["quorvell watch"].find(entry), std::string::npos) << entry << " in:\n" << secs["quorvell watch"];
}

}  // namespace
