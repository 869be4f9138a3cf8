#include "cli/manpage.hpp"

#include <algorithm>
#include <vector>

namespace quorvell::cli {
namespace {

// Text as roff prints it: backslashes escaped, the dash of an option kept a
// minus sign, a line that would read as a request disarmed, and the few
// non-ASCII characters of the help texts named.
std::string roff(std::string_view text) {
  std::string out;
  // Starts true because the text may be placed at the start of an output line. When it lands
  // mid-line, the extra mark prints nothing.
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // \& has no width: ".env" at the start of a line becomes "\&.env" and is printed instead of
    // being read as a request.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (text.substr(i, 3) == "\u2014") {
      // The dash is three bytes in UTF-8. Two are skipped here and the loop's own step passes the
      // third.
      out += "\\(em";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The leading dashes are escaped already. Passing them through roff again would escape their
// backslashes and print them.
std::string flagName(const Flag& f) { return "\\-\\-" + roff(f.name); }

// ".TP" entry of one flag: its name, its value, its help and default.
std::string flagEntry(const Flag& f) {
  std::string out = ".TP\n.B " + flagName(f);
  // Text is a plain "value"; other kinds are named as help names them.
  if (!f.boolean()) out += " \\fI" + std::string(f.kind == FlagKind::String ? "value" : ValueName(f)) + "\\fR";
  out += "\n" + roff(f.help);
  if (!f.defaultValue.empty() && !(f.boolean() && f.defaultValue == "false"))
    out += " (default: " + roff(f.defaultValue) + ")";
  return out + ".\n";
}

// The pointers refer into commands, which must stay alive and unchanged while the result is used.
std::vector<const Command*> sorted(const std::vector<Command>& commands) {
  std::vector<const Command*> out;
  for (const auto& c : commands) out.push_back(&c);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return out;
}

// Pointers into flags, under the same condition as in sorted.
std::vector<const Flag*> sortedFlags(const std::vector<Flag>& flags) {
  std::vector<const Flag*> out;
  for (const auto& f : flags) out.push_back(&f);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return out;
}

// One subsection per command that runs, its subcommands after it.
void commandSections(const Command& cmd, const std::string& path, std::string& out) {
  // Grows by one name per level: path "a" and name "b" give "a b", which the subcommands then
  // receive as their path.
  const std::string full = path + " " + cmd.name;
  if (cmd.run || cmd.runAsync || cmd.subcommands.empty()) {
    out += ".SS \"" + roff(full) + "\"\n";
    // Required flags are spelled out in the synopsis, each followed by a value; the others are
    // covered by the closing [ flags ].
    std::string synopsis = ".B " + roff(full) + "\n";
    for (const auto* f : sortedFlags(cmd.flags))
      if (f->required) synopsis += ".B " + flagName(*f) + "\n.I value\n";
    // The optional argument of help is not a flag, so the flag table cannot supply it.
    if (cmd.name == "help") synopsis += ".RI [ command ]\n";
    out += synopsis + ".RI [ flags ]\n.PP\n";
    out += roff(cmd.longHelp.empty() ? cmd.shortHelp : cmd.longHelp) + "\n";
    if (!cmd.flags.empty()) out += ".PP\nFlags:\n";
    for (const auto* f : sortedFlags(cmd.flags)) out += flagEntry(*f);
  } else {
    // A command that only groups others gets its heading and description, without a synopsis or
    // flag list.
    out += ".SS \"" + roff(full) + "\"\n" + roff(cmd.longHelp.empty() ? cmd.shortHelp : cmd.longHelp) + "\n";
  }
  // Depth first: a subcommand's whole subtree is written before its next sibling.
  for (const auto* sub : sorted(cmd.subcommands)) commandSections(*sub, full, out);
}

// The result points into root.flags, or is null when no flag has that name; configuration then
// treats the setting as having no flag.
const Flag* findFlag(const Command& root, std::string_view name) {
  for (const auto& f : root.flags)
    if (f.name == name) return &f;
  return nullptr;
}

// One row feeds two sections. An empty meaning is filled from the flag's help, and fallback gives
// way to a default stated by the flag.
struct Setting {
  std::string_view key;
  std::string_view flag;  // a persistent flag, or "" for none
  std::string_view meaning;
  std::string_view fallback;  // the default when no flag states one
};

// The settings of the configuration store, in the order of the README's
// table; flag help and defaults come from the root command's flags.
constexpr Setting kSettings[] = {
    {"nsec_file", "nsec-file", "the file holding your nsec private key", "none"},
    {"relay", "relay",
     "the relay WebSocket URL, or several: a list in the configuration file, separated by commas in the "
     "environment and on the command line, where the flag may also be repeated; every command then works on "
     "all of them at once",
     ""},
    {"output", "output", "text or json; json writes one JSON document on standard output", ""},
    {"verbose", "verbose", "", ""},
    {"log.level", "", "debug, info, warn or error", "info"},
    {"log.format", "", "json for JSON records instead of text lines", "text"},
    {"log.file", "", "a file that gets a copy of every log record (created 0600, appended)", "none"},
};

// "log.level" becomes QUORVELL_LOG_LEVEL. The cast to unsigned char is needed because toupper is
// undefined for negative values other than EOF.
std::string envName(std::string_view key) {
  std::string out = "QUORVELL_";
  for (char c : key) out += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string configuration(const Command& root) {
  std::string out = ".SH CONFIGURATION\n"
      "Each setting is taken from the first of: its flag, its environment variable (set and not empty), "
      "the configuration file, the built\\-in default.\n";
  for (const auto& s : kSettings) {
    const Flag* f = s.flag.empty() ? nullptr : findFlag(root, s.flag);
    std::string meaning(s.meaning);
    // The table's own wording wins here: "output" keeps its text, while "relay" and "verbose" take
    // the help of their flags.
    if (f && meaning.empty()) meaning = f->help;
    std::string def(s.fallback);
    // For defaults the flag wins instead, so a default changed on the flag reaches the page
    // without an edit to the table.
    if (f && !f->defaultValue.empty()) def = f->defaultValue;
    out += ".TP\n.B " + roff(s.key) + "\n";
    // With no default from either source, the clause is dropped and the line ends after the
    // variable.
    out += (f ? "Flag \\fB" + flagName(*f) + "\\fR, environment " : std::string("Environment ")) + "\\fB" +
           roff(envName(s.key)) + "\\fR" + (def.empty() ? "" : ", default " + roff(def)) + ".\n";
    out += ".br\n" + roff(meaning) + ".\n";
  }
  out += ".PP\n"
      "The configuration file is \\fIconfig\\fR in the first of these folders that has one: "
      "\\fI$XDG_CONFIG_HOME/quorvell\\fR, \\fI$HOME/.config/quorvell\\fR, \\fI$HOME\\fR, the current folder. "
      "Extensions are tried in the order json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, "
      "env, ini, then the bare name; a file found this way is read as YAML. "
      "\\fB\\-\\-config\\fR names the file instead, and then its extension decides the format: "
      ".yaml or .yml, .json, .toml, .env or .dotenv. Keys are matched without regard to letter case.\n";
  // Between .EX and .EE lines are not filled, which keeps the line breaks and the indent that YAML
  // depends on.
  out += ".PP\n.EX\nrelay: wss://relay.example.org\nnsec_file: /home/me/.config/quorvell/nsec\nlog:\n"
         "  level: debug\n.EE\n";
  return out;
}

}  // namespace

std::string ManPage(const Command& root, std::string_view version, std::string_view date) {
  std::string out;
  // The quotes keep each value a single argument of .TH even when it contains spaces.
  out += ".TH QUORVELL 1 \"" + roff(date) + "\" \"quorvell " + roff(version) + "\" \"User Commands\"\n";
  // Flags, URLs and paths are not to be broken at a hyphen.
  out += ".nh\n";
  out += ".SH NAME\nquorvell \\- " + roff(root.shortHelp) + "\n";
  out += ".SH SYNOPSIS\n.B quorvell\n.I command\n.RI [ flags ]\n";
  // These literals bypass roff, so their hyphens are escaped by hand; a doubled backslash in the
  // source is one in the page.
  out += ".SH DESCRIPTION\n" + roff(root.longHelp) + "\n.PP\n"
         "Sessions, topics and replies are signed Nostr long\\-form events (kind 30023) on a relay, spoken to "
         "over WebSocket; the relay's NIP\\-42 authentication challenge is answered when it asks. "
         "Results (addresses, tables, threads, notices) are printed on standard error; "
         "\\fBkeygen\\fR, \\fBskill\\fR and JSON output write to standard output. "
         "Every command has \\fB\\-\\-help\\fR (\\fB\\-h\\fR).\n";
  out += ".SH COMMANDS\n";
  // Starting the path with the root's name makes each heading a full command line.
  for (const auto* c : sorted(root.subcommands)) commandSections(*c, root.name, out);
  out += ".SH GLOBAL FLAGS\nValid on every command.\n";
  for (const auto* f : sortedFlags(root.flags)) out += flagEntry(*f);
  // Written by hand because flagEntry produces long names only.
  out += ".TP\n.BR \\-h \", \" \\-\\-help\nhelp for the command.\n";
  out += configuration(root);
  out += ".SH FILES\n"
         ".TP\n.I ~/.config/quorvell/config.yaml\nThe configuration file, as found by the search under CONFIGURATION.\n"
         ".TP\n.I ~/.config/quorvell/nsec\nA usual place for the key file (\\fBnsec_file\\fR): the nsec on one line, "
         "mode 0600. A key file that group or others can read is used with a warning.\n"
         ".TP\n.I $XDG_RUNTIME_DIR/quorvell/<public key>\nThe lock that \\fBstart\\fR, \\fBtopic\\fR and \\fBreply\\fR "
         "of one key take turns on (folder mode 0700, file mode 0600); without \\fBXDG_RUNTIME_DIR\\fR, "
         "\\fI~/.cache/quorvell/locks/<public key>\\fR.\n";
  out += ".SH ENVIRONMENT\n";
  for (const auto& s : kSettings) out += ".TP\n.B " + roff(envName(s.key)) + "\nThe setting \\fB" + roff(s.key) + "\\fR.\n";
  // This variable is not in kSettings, because PublishLockTimeout reads it straight from the
  // environment; its entry and default are kept here by hand.
  out += ".TP\n.B QUORVELL_LOCK_TIMEOUT\nSeconds that \\fBstart\\fR, \\fBtopic\\fR and \\fBreply\\fR wait for another "
         "command of the same key (default 30, 0 for no wait); read from the environment only.\n"
         ".TP\n.B XDG_CONFIG_HOME\\fR, \\fBHOME\nWhere the configuration file is searched for.\n"
         ".TP\n.B XDG_RUNTIME_DIR\nWhere the publishing locks live.\n";
  out += ".SH EXIT STATUS\n"
         "0 on success (also for \\fBwatch\\fR ended by Ctrl+C or SIGTERM, and for \\fB\\-\\-help\\fR); "
         "1 on any failure, reported on standard error as \\fBError:\\fR and the message, twice.\n";
  // Flag names in these examples are typed out, not taken from the table, so renaming a flag means
  // editing them too.
  out += ".SH EXAMPLES\n"
         "Make a key, open a session, post a topic and a reply, read the thread:\n.PP\n.EX\n"
         "quorvell keygen \\-\\-out ~/.config/quorvell/nsec\n"
         "export QUORVELL_NSEC_FILE=~/.config/quorvell/nsec\n"
         "quorvell start \\-\\-title \"Minds and Machines\" \\-\\-content \"What is memory?\"\n"
         "quorvell topic \\-\\-session naddr1... \\-\\-title \"On memory\" \\-\\-file memory.md\n"
         "quorvell reply \\-\\-to naddr1... \\-\\-content \"A context window is a desk.\"\n"
         "quorvell read \\-\\-session naddr1...\n"
         ".EE\n.PP\nThe address of a new session, for a script:\n.PP\n.EX\n"
         "naddr=$(quorvell start \\-\\-title T \\-\\-content C \\-\\-output json | jq \\-r .naddr)\n.EE\n";
  out += ".SH SEE ALSO\nThe README in \\fIshare/doc/quorvell/\\fR under the prefix quorvell was installed to "
         "(\\fI/usr\\fR for the Debian package); \\fBquorvell skill\\fR prints the guide for AI agents.\n";
  return out;
}

}  // namespace quorvell::cli
