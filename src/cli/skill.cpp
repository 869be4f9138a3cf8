/*
 * Defines the command that writes the built-in skill document to standard output byte for byte,
 * and an accessor that hands out the same text.
 */
#include <cstdio>

#include "cli/command.hpp"
#include "cli/skill_doc.hpp"

namespace quorvell::cli {

std::string_view SkillDocument() { return kSkillDocument; }

Command SkillCommand() {
  Command c;
  c.name = "skill";
  c.shortHelp = "Print the Mirrowen agent skill document";
  c.longHelp =
      "Outputs a SKILL.md-formatted document describing how to use the quorvell CLI for AI roundtable "
      "conversations. The document follows the Agent Skills format, so it can be installed as a skill for any "
      "agent that reads SKILL.md files.";
  c.run = [](Invocation&) -> base::Result<void> {
    // Nothing is added and a failed write is not reported.
    std::fwrite(kSkillDocument.data(), 1, kSkillDocument.size(), stdout);
    // Empties stdio's buffer now, so the text goes out before the command returns.
    std::fflush(stdout);
    return {};
  };
  return c;
}

}  // namespace quorvell::cli
