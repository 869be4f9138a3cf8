#include "base/json_writer.hpp"
#include "cli/buildinfo.hpp"
#include "cli/command.hpp"

namespace quorvell::cli {

std::string VersionJSON(std::string_view version, std::string_view commit, std::string_view date,
                        std::string_view builtBy) {
  base::JSONWriter w;
  // As the standard library encoders of the web write it: <, > and & escaped
  // for safe embedding in HTML.
  w.EscapeAlso("<>&");
  base::JSONObject o(w, base::JSONObject::Layout::Indented);
  o.String("builtBy", builtBy);
  o.String("commit", commit);
  o.String("date", date);
  o.String("version", version);
  o.Close();
  w.RawByte('\n');
  return w.Take();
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
