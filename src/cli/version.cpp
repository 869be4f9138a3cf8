#include <cerrno>
#include <cstdio>

#include "base/oserror.hpp"
#include "base/quote.hpp"
#include "cli/buildinfo.hpp"
#include "cli/command.hpp"

namespace quorvell::cli {
namespace {

// A JSON string as the standard library encoders of the web write it: <, >
// and & escaped for safe embedding in HTML, U+2028/U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD.
std::string jsonQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out += '\\';
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    size_t len;
    int32_t r = base::DecodeRune(s, i, len);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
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
