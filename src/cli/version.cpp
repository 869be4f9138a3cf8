#include "base/quote.hpp"
#include "cli/buildinfo.hpp"
#include "cli/command.hpp"

namespace quorvell::cli {
namespace {

// A JSON string as the standard library encoders of the web write it: <, >
// and & escaped for safe embedding in HTML.
std::string jsonQuote(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s, "<>&");
  return out;
}

}  // namespace

std::string VersionJSON(std::string_view version, std::string_view commit, std::string_view date,
                        std::string_view builtBy) {
  return "{\n  \"builtBy\": " + jsonQuote(builtBy) + ",\n  \"commit\": " + jsonQuote(commit) +
         ",\n  \"date\": " + jsonQuote(date) + ",\n  \"version\": " + jsonQuote(version) + "\n}\n";
}

Command VersionCommand() {
  Command c;
  c.name = "version";
  c.shortHelp = "Print version information";
  c.skipsStartup = true;
  c.run = [](Invocation& inv) -> base::Result<void> {
    // The start-up hook loaded nothing for this command, so only --output counts.
    if (inv.store().GetString("output") == "json") {
      return inv.printOut(VersionJSON(buildinfo::version, buildinfo::commit, buildinfo::date, buildinfo::builtBy));
    }
    inv.print(std::string("quorvell ") + buildinfo::version + " (" + buildinfo::commit + ") built " + buildinfo::date +
              " by " + buildinfo::builtBy + "\n");
    return {};
  };
  return c;
}

}  // namespace quorvell::cli
