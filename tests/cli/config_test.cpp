#include <gtest/gtest.h>

#include <map>

#include "cli/config.hpp"
#include "support/run.hpp"

namespace {

using quorvell::cli::Config;
using quorvell::cli::InitStore;
using quorvell::cli::Load;
using quorvell::cli::loadNsec;
using quorvell::cli::Validate;

// A store with the program's flag bindings over fake flags and a fake environment.
struct Fixture {
  // The callbacks given to the store hold a pointer to this object and read env and flags on each
  // call, so a fixture must stay where it was built, while its maps may change between lookups.
  qvtest::TempDir tmp;
  toolkit::Store store;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> flags;  // flags given on the command line

  Fixture() {
    store.SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    const std::pair<const char*, const char*> bound[] = {
        {"nsec_file", ""}, {"relay", "wss://default.example"}, {"verbose", "false"}, {"output", "text"}};
    for (auto [key, def] : bound) {
      // The callbacks run long after this loop has ended, so each keeps its own copy of the key.
      std::string k = key;
      // The first callback tells whether the flag was given and the second returns its value.
      // Keeping the two apart lets a flag set to an empty string differ from one left out.
      EXPECT_TRUE(store.BindFlag(k, {[this, k] { return flags.count(k) > 0; },
                                     [this, k] { return flags.count(k) ? flags[k] : std::string(); }, def}));
    }
  }
  // A failure to read the file is returned as it is, and Load is reached only after InitStore has
  // succeeded.
  base::Result<Config> init(const std::string& configFile) {
    auto r = InitStore(store, configFile, "wss://default.example");
    if (!r) return base::Fail(r.error());
    return Load(store);
  }
};

TEST(Load, DefaultsWithoutAnySource) {
  Fixture f;
  auto cfg = f.init(f.tmp.write("empty.yaml", ""));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Relay, "wss://default.example");
  EXPECT_EQ(cfg->Output, "text");
  EXPECT_EQ(cfg->NSECFile, "");
  EXPECT_FALSE(cfg->Verbose);
  EXPECT_EQ(cfg->Log.Level, "");
}

TEST(Load, EveryKeyFromItsSource) {
  Fixture f;
  f.flags["nsec_file"] = "/keys/me";
  f.flags["verbose"] = "true";
  f.env["QUORVELL_OUTPUT"] = "json";
  f.env["QUORVELL_LOG_FORMAT"] = "json";
  // The file sets relay, which no flag or variable overrides here, so it beats the bound default.
  // It also names both log keys, of which the environment replaces just the format.
  auto cfg = f.init(f.tmp.write("c.toml", "relay = \"ws://file\"\n[log]\nlevel = \"debug\"\nformat = \"text\"\n"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->NSECFile, "/keys/me");
  EXPECT_TRUE(cfg->Verbose);
  EXPECT_EQ(cfg->Output, "json");
  EXPECT_EQ(cfg->Relay, "ws://file");
  EXPECT_EQ(cfg->Log.Level, "debug");
  EXPECT_EQ(cfg->Log.Format, "json");  // environment over file for a key the file names
  EXPECT_EQ(cfg->Log.File, "");
}

TEST(Load, LogEnvironmentAloneDoesNotReachConfig) {
  Fixture f;
  f.env["QUORVELL_LOG_LEVEL"] = "debug";
  auto cfg = f.init(f.tmp.write("c.yaml", "relay: ws://x\n"));
  ASSERT_TRUE(cfg);
  // log.level has no bound flag and the file does not name it, so the variable alone leaves the
  // field empty. In EveryKeyFromItsSource the file names log.format, and there the variable
  // counts.
  EXPECT_EQ(cfg->Log.Level, "");
  // The store itself still resolves it when asked by key.
  EXPECT_EQ(f.store.GetString("log.level"), "debug");
}

TEST(Load, FlagSetToEmptyWinsOverDefault) {
  Fixture f;
  f.flags["relay"] = "";
  f.env["QUORVELL_RELAY"] = "ws://env";
  auto cfg = f.init(f.tmp.write("c.yaml", ""));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Relay, "");
  // An empty relay passes validation; the scheme check applies to the non-empty values in the
  // Validate table.
  EXPECT_TRUE(Validate(*cfg));
}

TEST(InitStore, MissingSearchedFileIsFineMissingNamedFileIsNot) {
  Fixture f;
  // An empty file name starts a search, so HOME points to an empty temporary directory and
  // XDG_CONFIG_HOME is removed to keep a real configuration out of the test.
  setenv("HOME", f.tmp.path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  auto searched = InitStore(f.store, "", "wss://d");
  EXPECT_TRUE(searched) << searched.error().message();
  Fixture g;
  auto named = InitStore(g.store, g.tmp.path() + "/nope.json", "wss://d");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "open " + g.tmp.path() + "/nope.json: no such file or directory");
}

TEST(Validate, KeyFileAndRelayChecksInOrder) {
  qvtest::TempDir tmp;
  std::string key = tmp.write("key", "nsec1x\n");
  std::string missing = tmp.path() + "/missing";
  // An empty want means that validation must succeed; otherwise it is the complete message.
  struct Case {
    std::string nsec, relay, want;
  } cases[] = {
      {"", "wss://r", ""},
      {key, "ws://r", ""},
      {tmp.path(), "", ""},  // only existence is checked; the file is not opened
      {missing, "wss://r", "nsec file \"" + missing + "\": stat " + missing + ": no such file or directory"},
      // The key file is checked first.
      {missing, "http://r", "nsec file \"" + missing + "\": stat " + missing + ": no such file or directory"},
      {key, "http://r", "relay URL must start with wss:// or ws://, got \"http://r\""},
      {"", "Wss://r", "relay URL must start with wss:// or ws://, got \"Wss://r\""},
      {"", "wss:/r", "relay URL must start with wss:// or ws://, got \"wss:/r\""},
      {"", "\twss://r\n", "relay URL must start with wss:// or ws://, got \"\\twss://r\\n\""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.NSECFile = c.nsec;
    cfg.Relay = c.relay;
    auto r = Validate(cfg);
    if (c.want.empty()) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r) << c.nsec << " " << c.relay << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.relay;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(RelayList, SplitsTrimsAndKeepsEachRelayOnce) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"wss://a.example", V{"wss://a.example"}},
      // One URL is taken as it is: validation names it as typed.
      {" wss://a.example", V{" wss://a.example"}},
      {"", V{""}},
      {"ws://a, ws://b ,\tws://c", V{"ws://a", "ws://b", "ws://c"}},
      {",ws://a,,", V{"ws://a"}},
      {",,", V{""}},
      // Duplicates after normalizing: the first one stays, as written.
      {"wss://Relay.Example/,ws://b,wss://relay.example", V{"wss://Relay.Example/", "ws://b"}},
      {"ws://127.0.0.1:7777,ws://127.0.0.1:7778,ws://127.0.0.1:7777/", V{"ws://127.0.0.1:7777", "ws://127.0.0.1:7778"}},
      {"ws://b,ws://a", V{"ws://b", "ws://a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvell::cli::RelayList(c.text), c.want) << c.text;
}

TEST(ConfiguredRelays, FromEachSource) {
  using V = std::vector<std::string>;
  {
    Fixture f;
    ASSERT_TRUE(f.init(f.tmp.write("c.yaml", "relay: [ws://b, ws://a, ws://b/]\n")));
    EXPECT_EQ(quorvell::cli::ConfiguredRelays(f.store), (V{"ws://b", "ws://a"}));
    auto cfg = Load(f.store);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Relays(), (V{"ws://b", "ws://a"}));
  }
  {
    Fixture f;
    f.env["QUORVELL_RELAY"] = "ws://e1,ws://e2";
    ASSERT_TRUE(f.init(f.tmp.write("c.toml", "relay = [\"ws://f\"]\n")));
    EXPECT_EQ(quorvell::cli::ConfiguredRelays(f.store), (V{"ws://e1", "ws://e2"}));
  }
  {
    Fixture f;
    f.flags["relay"] = "ws://flag1,ws://flag2";
    ASSERT_TRUE(f.init(f.tmp.write("c.json", "{\"relay\": [\"ws://f\"]}")));
    EXPECT_EQ(quorvell::cli::ConfiguredRelays(f.store), (V{"ws://flag1", "ws://flag2"}));
  }
  {
    Fixture f;
    ASSERT_TRUE(f.init(f.tmp.write("c.yaml", "")));
    EXPECT_EQ(quorvell::cli::ConfiguredRelays(f.store), (V{"wss://default.example"}));
  }
}

TEST(Validate, NamesTheFirstBadRelayOfAList) {
  Config cfg;
  cfg.Relay = "ws://good,http://bad1,ftp://bad2";
  auto r = Validate(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "relay URL must start with wss:// or ws://, got \"http://bad1\"");
}

TEST(LoadNsec, TrimsAndReportsFailures) {
  Fixture f;
  struct Case {
    std::string content, want;
  } cases[] = {
      {"nsec1abc\n", "nsec1abc"},
      {"  \t nsec1abc \r\n\n", "nsec1abc"},
      {"nsec1abc", "nsec1abc"},
      {"", ""},
  };
  for (const auto& c : cases) {
    f.flags["nsec_file"] = f.tmp.write("k", c.content);
    auto r = loadNsec(f.store);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->view(), c.want);
  }
  // The path is cleaned lexically before reading.
  f.tmp.mkdir("sub");
  f.flags["nsec_file"] = f.tmp.path() + "//sub/../k";
  EXPECT_TRUE(loadNsec(f.store));

  f.flags.erase("nsec_file");
  auto none = loadNsec(f.store);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "--nsec-file is required");

  f.env["QUORVELL_NSEC_FILE"] = f.tmp.path() + "/k";
  EXPECT_FALSE(loadNsec(f.store));  // the environment is not consulted before InitStore
  ASSERT_TRUE(InitStore(f.store, f.tmp.write("c.yaml", ""), "wss://d"));
  EXPECT_TRUE(loadNsec(f.store));

  f.flags["nsec_file"] = f.tmp.path() + "/./missing";
  auto missing = loadNsec(f.store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading nsec file: open " + f.tmp.path() + "/missing: no such file or directory");

  f.flags["nsec_file"] = f.tmp.path() + "/sub";
  auto dir = loadNsec(f.store);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "reading nsec file: read " + f.tmp.path() + "/sub: is a directory");
}

TEST(LoadNsec, ErrorsNeverCarryTheKeyText) {
  Fixture f;
  std::string key = f.tmp.write("key", "nsec1secretsecret\n");
  // The key file is used as if it were a directory, which makes the open fail while the path still
  // leads through the file that holds the secret.
  f.flags["nsec_file"] = key + "/not-a-dir";
  auto r = loadNsec(f.store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
}

}  // namespace
