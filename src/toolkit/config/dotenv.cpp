#include "base/ascii.hpp"
#include "toolkit/config/values.hpp"

namespace toolkit {
namespace {

std::string_view trim(std::string_view s) { return base::TrimASCII(s, " \t\r"); }

bool validKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// KEY=VALUE lines: "#" comments, an optional "export " prefix, values bare
// (an unquoted " #" starts a comment), in single quotes (taken literally) or
// in double quotes (with \n, \t, \", \\ escapes; may span lines).
base::Result<ConfigValues> ParseDotenvConfig(std::string_view text) {
  ConfigValues out;
  size_t pos = 0;
  size_t lineNo = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    ++lineNo;
    size_t startLine = lineNo;
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim(line.substr(7));
    size_t eq = line.find('=');
    auto lineErr = [&](const std::string& what) {
      return base::Fail("line " + std::to_string(startLine) + ": " + what);
    };
    if (eq == std::string_view::npos) return lineErr("expected KEY=VALUE");
    std::string_view key = trim(line.substr(0, eq));
    if (!validKey(key)) return lineErr("invalid key " + std::string(key.empty() ? "(empty)" : key));
    std::string_view rest = trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const char q = rest.front();
      // The value may continue on following lines until its closing quote.
      size_t i = static_cast<size_t>(rest.data() - text.data()) + 1;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i];
        if (c == q) {
          closed = true;
          ++i;
          break;
        }
        if (c == '\n') ++lineNo;
        if (q == '"' && c == '\\' && i + 1 < text.size()) {
          char n = text[i + 1];
          switch (n) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            default: value += '\\'; value += n; break;
          }
          i += 2;
          continue;
        }
        value += c;
        ++i;
      }
      if (!closed) return lineErr("unterminated quoted value");
      size_t lineEnd = text.find('\n', i);
      if (lineEnd == std::string_view::npos) lineEnd = text.size();
      std::string_view after = trim(text.substr(i, lineEnd - i));
      if (!after.empty() && after.front() != '#') return lineErr("unexpected text after the quoted value");
      pos = lineEnd + 1;
    } else {
      size_t hash = rest.find(" #");
      if (hash == std::string_view::npos) hash = rest.find("\t#");
      if (hash != std::string_view::npos) rest = trim(rest.substr(0, hash));
      value = std::string(rest);
    }
    PutConfigValue(out, key, Value::Scalar(std::move(value)));
  }
  return out;
}

}  // namespace toolkit
