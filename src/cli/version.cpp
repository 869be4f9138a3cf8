#include <cerrno>
#include <cstdio>

#include "base/oserror.hpp"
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
      std::string doc = VersionJSON(buildinfo::version, buildinfo::commit, buildinfo::date, buildinfo::builtBy);
      errno = 0;
      if (std::fwrite(doc.data(), 1, doc.size(), stdout) != doc.size() || std::fflush(stdout) != 0)
        return base::Fail(base::OsError("write", "/dev/stdout", errno ? errno : EIO));
      return {};
    }
    inv.print(std::string("quorvell ") + buildinfo::version + " (" + buildinfo::commit + ") built " + buildinfo::date +
              " by " + buildinfo::builtBy + "\n");
    return {};
  };
  return c;
}

}  // namespace quorvell::cli
