#include <sys/stat.h>

#include "cli_fixture.hpp"

namespace {

using qvtest::CliTest;
using qvtest::Twice;

// `skill` runs the whole start-up hook and prints nothing else on standard
// error, so an invalid relay value shows which source won.
class Startup : public CliTest {
 protected:
  std::string relayError(const std::string& value) {
    return Twice("relay URL must start with wss:// or ws://, got \"" + value + "\"");
  }
  // Read anew from the source tree for each test; a successful skill run must print exactly this
  // text.
  std::string skill = qvtest::ReadFile(std::string(QUORVELL_SOURCE_DIR) + "/src/cli/skill.md");
};

TEST_F(Startup, EarlyReturnCommandsIgnoreBrokenConfiguration) {
  file("home/.config/quorvell/config.yaml", "relay: [unclosed\n");
  std::string key = tmp.path() + "/missing-key";
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"version"},
           {"help"},
           {"completion"},
           {"version", "--relay", "http://x"},
           {"version", "--nsec-file", key},
           {"version", "--config", tmp.path() + "/nope.yaml"},
       }) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
}

TEST_F(Startup, ShellSubcommandsOfCompletionRunTheHook) {
  // completion alone is among the commands above that ignore such a value; with a shell name it
  // fails, and before any script is printed.
  auto r = run({"completion", "bash", "--relay", "http://x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, relayError("http://x"));
  EXPECT_EQ(r.out, "");
}

TEST_F(Startup, RelayValidation) {
  // The scheme is compared as written: capitals or a leading blank are refused, while an empty
  // value passes.
  struct Case {
    std::string relay;
    bool ok;
  } cases[] = {
      {"wss://relay.example.org", true}, {"ws://127.0.0.1:7777", true}, {"", true},
      {"WSS://relay.example.org", false}, {"https://relay.example.org", false}, {"relay.example.org", false},
      {" wss://x", false},
  };
  for (const auto& c : cases) {
    auto r = run({"skill", "--relay=" + c.relay});
    SCOPED_TRACE(c.relay);
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, skill);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, relayError(c.relay));
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(Startup, ResolutionOrderFlagEnvironmentFileDefault) {
  std::string cfg = file("cfg.yaml", "relay: ftp://file\n");
  struct Case {
    const char* name;
    bool flag, envSet, envEmpty, useFile;
    std::string want;  // "" means the valid default
  } cases[] = {
      {"flag over all", true, true, false, true, "ftp://flag"},
      {"environment over file", false, true, false, true, "ftp://env"},
      {"empty environment is unset", false, false, true, true, "ftp://file"},
      {"file over default", false, false, false, true, "ftp://file"},
      {"empty environment keeps the default", false, false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // env belongs to the fixture, not to the case. Without the restore a later case would inherit
    // QUORVELL_RELAY, and "file over default" relies on its not being set.
    auto saved = env;
    if (c.envSet) env["QUORVELL_RELAY"] = "ftp://env";
    if (c.envEmpty) env["QUORVELL_RELAY"] = "";
    std::vector<std::string> args{"skill"};
    if (c.flag) args.push_back("--relay=ftp://flag");
    if (c.useFile) args.insert(args.end(), {"--config", cfg});
    auto r = run(args);
    env = saved;
    // The default is a valid URL and causes no error to read, so success stands for it.
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.err, relayError(c.want));
    }
  }
}

TEST_F(Startup, EveryConfigFormatByExtension) {
  // Every value names its own format. The two dotenv-style files also show that the key may be in
  // capitals or small letters and that quotes are removed.
  struct Case {
    std::string name, content;
  } cases[] = {
      {"c.yaml", "relay: ftp://yaml\n"},     {"c.yml", "relay: ftp://yml\n"},
      {"c.json", "{\"relay\": \"ftp://json\"}"}, {"c.toml", "relay = \"ftp://toml\"\n"},
      {"c.env", "RELAY=ftp://env\n"},        {"c.dotenv", "relay=\"ftp://dotenv\"\n"},
  };
  for (const auto& c : cases) {
    std::string path = file(c.name, c.content);
    auto r = run({"skill", "--config", path});
    std::string ext = c.name.substr(2);
    EXPECT_EQ(r.err, relayError("ftp://" + ext)) << c.name;
  }
}

// Several relays in each form a source can give them: every URL is
// checked, and the message names the first bad one.
TEST_F(Startup, RelayListsInEveryForm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string file, content, envValue;
    std::string bad;  // "" when the list is valid
  } cases[] = {
      {"flag repeated", {"--relay", "ws://a", "--relay", "ftp://second"}, "", "", "", "ftp://second"},
      {"flag repeated, all good", {"--relay", "ws://a", "--relay=wss://b"}, "", "", "", ""},
      {"flag with commas", {"--relay", "ws://a, ftp://commas ,ws://c"}, "", "", "", "ftp://commas"},
      {"environment", {}, "", "", "ws://a,ftp://env", "ftp://env"},
      {"yaml list", {}, "c.yaml", "relay:\n  - ws://a\n  - ftp://yaml\n", "", "ftp://yaml"},
      {"yaml flow list", {}, "c.yaml", "relay: [ws://a, wss://b]\n", "", ""},
      {"json list", {}, "c.json", "{\"relay\": [\"ws://a\", \"ftp://json\"]}", "", "ftp://json"},
      {"toml list", {}, "c.toml", "relay = [\"ws://a\", \"ftp://toml\"]\n", "", "ftp://toml"},
      {"dotenv text", {}, "c.env", "RELAY=ws://a,ftp://dotenv\n", "", "ftp://dotenv"},
      {"flag replaces the file's list", {"--relay", "ws://flag"}, "c.yaml", "relay: [ws://a, ftp://x]\n", "", ""},
      {"environment replaces the file's list", {}, "c.yaml", "relay: [ftp://x]\n", "ws://a,ws://b", ""},
      {"empty items are left out", {"--relay", ",ws://a,,"}, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = env;
    if (!c.envValue.empty()) env["QUORVELL_RELAY"] = c.envValue;
    std::vector<std::string> args{"skill"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.file.empty()) args.insert(args.end(), {"--config", file(c.file, c.content)});
    auto r = run(args);
    env = saved;
    if (c.bad.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, skill);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, relayError(c.bad));
    }
  }
}

TEST_F(Startup, ConfigFlagFailures) {
  std::string missing = tmp.path() + "/missing.yaml";
  // A file named by --config must exist, whereas a search that finds nothing is no error.
  EXPECT_EQ(run({"skill", "--config", missing}).err,
            Twice("loading config: open " + missing + ": no such file or directory"));
  std::string ini = file("c.ini", "relay=ws://x\n");
  // The extension alone decides the type, and a name without one gives the empty type in the next
  // check.
  EXPECT_EQ(run({"skill", "--config", ini}).err, Twice("loading config: unsupported config type \"ini\""));
  std::string bare = file("config", "relay: ws://x\n");
  EXPECT_EQ(run({"skill", "--config", bare}).err, Twice("loading config: unsupported config type \"\""));
  // The name ends in .yaml, so it passes the type check and the failure comes from reading it.
  std::string dir = tmp.mkdir("dir.yaml");
  EXPECT_EQ(run({"skill", "--config", dir}).err, Twice("loading config: read " + dir + ": is a directory"));
}

TEST_F(Startup, BrokenFilesNameTheFileAndTheFault) {
  struct Case {
    std::string name, content, fault;
  } cases[] = {
      {"b.yaml", "relay: [\n", ": line 2, column 1: "},
      {"b.json", "{\"relay\": \"ws://x\",,}", ": line 1, column 20: "},
      {"b.json", "relay: ws://x\n", ": "},
      {"b.toml", "relay = \n", ": line 1, column 9: "},
      {"b.env", "RELAY ws://x\n", ": line 1: expected KEY=VALUE"},
  };
  for (const auto& c : cases) {
    std::string path = file(c.name, c.content);
    auto r = run({"skill", "--config", path});
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.status, 1);
    std::string want = "Error: loading config: parsing " + path + c.fault;
    // Compares only the beginning, since in most cases the parser's own wording follows the
    // position.
    EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A broken file found by the search says so too.
  std::string found = file("home/.config/quorvell/config.yaml", "relay: [\n");
  auto r = run({"skill"});
  // A file found by the search has "reading config: " in its message, which one given by --config
  // has not.
  EXPECT_EQ(r.err.rfind("Error: loading config: reading config: parsing " + found + ": line 2", 0), 0u) << r.err;
}

TEST_F(Startup, SearchOrderOfConfigDirectories) {
  std::string xdg = tmp.mkdir("xdg");
  // Points away from home/.config, so that the two folders can be told apart.
  env["XDG_CONFIG_HOME"] = xdg;
  struct Place {
    std::string rel, value;
  } places[] = {
      {"xdg/quorvell/config.yaml", "ftp://xdg"},
      {"home/.config/quorvell/config.yaml", "ftp://app"},
      {"home/config.yaml", "ftp://home"},
      {"cwd/config.yaml", "ftp://cwd"},
  };
  // Add the files from the last place to the first: each new one takes over.
  for (int i = 3; i >= 0; --i) {
    // Earlier files stay in place, so each step shows the new one beating all those below it. In
    // the opposite order the xdg file would win every time and prove nothing.
    file(places[i].rel, "relay: " + places[i].value + "\n");
    EXPECT_EQ(run({"skill"}).err, relayError(places[i].value)) << places[i].rel;
  }
  // Without XDG_CONFIG_HOME and HOME only the current directory is searched.
  env.erase("XDG_CONFIG_HOME");
  env.erase("HOME");
  // The xdg and home files still exist here. The new value shows that the file was read again in
  // this run.
  tmp.write("cwd/config.yaml", "relay: ftp://cwd-only\n");
  EXPECT_EQ(run({"skill"}).err, relayError("ftp://cwd-only"));
}

TEST_F(Startup, SearchedFilesAreReadAsYAMLWhateverTheirExtension) {
  // Both files are in one folder and the .json one wins. Its text is YAML, which the same
  // extension would not allow when given by --config.
  file("home/.config/quorvell/config.json", "relay: ftp://yaml-text\n");
  file("home/.config/quorvell/config.yaml", "relay: ftp://not-this-one\n");
  EXPECT_EQ(run({"skill"}).err, relayError("ftp://yaml-text"));
}

TEST_F(Startup, NoConfigurationFileIsFine) {
  auto r = run({"skill"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(Startup, ConfigIsNoKeyOfTheStore) {
  // If the variable worked like --config, the bad relay in this file would make the run fail.
  env["QUORVELL_CONFIG"] = file("c.yaml", "relay: ftp://ignored\n");
  auto r = run({"skill"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Startup, MissingKeyFileFailsEveryHookedCommand) {
  std::string key = tmp.path() + "/no-such-key";
  // The path appears twice in the message, once from the check of the key file and once from the
  // failed stat.
  std::string want = Twice("nsec file \"" + key + "\": stat " + key + ": no such file or directory");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"skill", "--nsec-file", key}, {"completion", "zsh", "--nsec-file", key}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
  }
  // The environment must lead to the same error as the flag.
  env["QUORVELL_NSEC_FILE"] = key;
  EXPECT_EQ(run({"skill"}).err, want);
}

TEST_F(Startup, ValuesThatDoNotDecodeFailLoad) {
  struct Case {
    std::string content, msg;
  } cases[] = {
      {"verbose: maybe\n", "unmarshalling config: \"verbose\": cannot parse \"maybe\" as a bool"},
      {"output: [a, b]\n", "unmarshalling config: \"output\": cannot decode a list into a text"},
      {"relay: [[a]]\n", "unmarshalling config: \"relay\": cannot decode a list into a relay URL"},
      {"log: debug\n", "unmarshalling config: \"log\": cannot decode a text into the log settings"},
      {"log:\n  level:\n    deep: 1\n", "unmarshalling config: \"log.level\": cannot decode a map into a text"},
  };
  for (const auto& c : cases) {
    auto r = run({"skill", "--config", file("v.yaml", c.content)});
    EXPECT_EQ(r.err, Twice(c.msg)) << c.content;
  }
  // Lenient decoding: numbers and yes-like texts fit.
  for (const char* ok : {"verbose: 1\n", "verbose: TRUE\n", "verbose: ''\n", "output: 5\n", "unknown: [1]\n"}) {
    auto r = run({"skill", "--config", file("ok.yaml", ok)});
    EXPECT_EQ(r.status, 0) << ok << r.err;
  }
}

// The log file is created 0600 by the hook, and only when configured.
TEST_F(Startup, LogFileFromFileAndEnvironment) {
  std::string fromFile = tmp.path() + "/from-file.log";
  std::string fromEnv = tmp.path() + "/from-env.log";
  std::string cfg = file("log.yaml", "log:\n  file: " + fromFile + "\n");

  env["QUORVELL_LOG_FILE"] = fromEnv;
  // Without a file naming log.file the environment variable is not a known key.
  EXPECT_EQ(run({"skill"}).status, 0);
  struct stat st;
  // A failing stat means that the file was not created.
  EXPECT_NE(stat(fromEnv.c_str(), &st), 0);

  // With it, the environment wins over the file.
  EXPECT_EQ(run({"skill", "--config", cfg}).status, 0);
  // Must stop the test on failure, because the next line reads st, which is filled in only on
  // success.
  ASSERT_EQ(stat(fromEnv.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The environment replaces the path from the file; the log is not written to both.
  EXPECT_NE(stat(fromFile.c_str(), &st), 0);

  env.erase("QUORVELL_LOG_FILE");
  // An existing log must keep its content. The exact comparison also shows that this run adds no
  // line of its own.
  tmp.write("from-file.log", "kept\n", 0600);
  EXPECT_EQ(run({"skill", "--config", cfg}).status, 0);
  EXPECT_EQ(qvtest::ReadFile(fromFile), "kept\n");

  // Missing folders are not created for the log, so opening it fails and the command with it.
  std::string bad = tmp.path() + "/no/dir/x.log";
  auto r = run({"skill", "--config", file("bad.yaml", "log:\n  file: " + bad + "\n")});
  EXPECT_EQ(r.err, Twice("initializing logger: open " + bad + ": no such file or directory"));
}

TEST_F(Startup, KeyNeverAppearsInOutputOrLog) {
  // The word is repeated through the key so that a search for it also finds a part of the key,
  // which a search for the whole would miss.
  const std::string secret = "nsec1qqqqsecretsecretsecretsecretsecretsecretsecretsecretqqqq";
  std::string key = file("key", secret + "\n");
  std::string log = tmp.path() + "/run.log";
  // The debug level lets the most detail into the log that is searched at the end.
  std::string cfg = file("c.yaml", "log:\n  level: debug\n  file: " + log + "\n");
  // The runs cover a success, a command that returns early and a failed relay check, as each could
  // print different things.
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"skill", "--nsec-file", key, "--config", cfg, "--verbose"},
           {"version", "--nsec-file", key, "--output", "json"},
           {"skill", "--nsec-file", key, "--relay", "ftp://x", "--config", cfg},
       }) {
    auto r = run(args);
    // The first run prints the whole skill document, so this check also fails if that text ever
    // contains the word "secret".
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
  }
  EXPECT_EQ(qvtest::ReadFile(log).find("secret"), std::string::npos);
}

}  // namespace
