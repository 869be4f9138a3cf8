#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/path.hpp"
#include "tempdir.hpp"
#include "toolkit/config/store.hpp"

namespace {

using toolkit::Store;

// A flag as the store sees it. Whether it was given is kept apart from its value, because a flag
// given as an empty string still wins over the other layers.
struct FakeFlag {
  bool changed = false;
  std::string value;
};

// A store wired like the program's: a bound flag, an environment map, a
// default and (optionally) a configuration file.
struct Fixture {
  Store store;
  std::map<std::string, std::string> env;
  FakeFlag flag;
  qvtest::Scratch dir;

  // The lookup captures this, so a copied store would go on reading the first Fixture's map. The
  // Scratch member already rules out copying a Fixture.
  Fixture() {
    store.SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      // A missing name is reported as nullopt, a name with an empty value as an empty string; the
      // store passes over both.
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    store.SetEnvPrefix("QUORVELL");
    store.SetEnvKeyReplacer({{".", "_"}});
    store.AutomaticEnv();
  }
  void bind(const std::string& key, const std::string& flagDefault) {
    // Both callbacks read the flag when they are called, so a test may set it after binding. The
    // flag's default is handed over separately, as the value of last resort.
    auto b = store.BindFlag(key, Store::Flag{[this] { return flag.changed; }, [this] { return flag.value; }, flagDefault});
    // A failed ASSERT leaves just this helper; the test itself carries on with the failure
    // recorded.
    ASSERT_TRUE(b);
  }
  void file(const std::string& yaml) {
    store.SetConfigFile(dir.write("c.yaml", yaml));
    auto r = store.ReadInConfig();
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST(Store, ResolutionOrderFlagEnvFileDefaultFlagDefault) {
  struct Case {
    const char* name;
    // The optional separates a layer that is not set from one set to an empty string. That matters
    // for the flag, which wins even when empty.
    std::optional<std::string> flag, env, file, def;
    std::string want;
  } cases[] = {
      {"flag wins", "flag", "env", "file", "def", "flag"},
      {"flag set to empty still wins", "", "env", "file", "def", "flag:"},
      {"env over file", std::nullopt, "env", "file", "def", "env"},
      {"empty env counts as unset", std::nullopt, "", "file", "def", "file"},
      {"file over default", std::nullopt, std::nullopt, "file", "def", "file"},
      {"default over flag default", std::nullopt, std::nullopt, std::nullopt, "def", "def"},
      {"flag default last", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "flagdefault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.bind("relay", "flagdefault");
    if (c.flag) f.flag = {true, *c.flag};
    if (c.env) f.env["QUORVELL_RELAY"] = *c.env;
    if (c.file) f.file("relay: " + *c.file + "\n");
    if (c.def) f.store.SetDefault("relay", *c.def);
    // In the table "flag:" marks an expected empty result, which keeps that row distinct from one
    // that expects the text "flag".
    std::string want = c.want == "flag:" ? "" : c.want;
    EXPECT_EQ(f.store.GetString("relay"), want);
  }
}

TEST(Store, EnvironmentNamesFollowPrefixAndReplacer) {
  Fixture f;
  EXPECT_EQ(f.store.EnvName("log.level"), "QUORVELL_LOG_LEVEL");
  EXPECT_EQ(f.store.EnvName("nsec_file"), "QUORVELL_NSEC_FILE");
  // "-" is replaced only once the loader's replacer is in place.
  EXPECT_EQ(f.store.EnvName("a-b"), "QUORVELL_A-B");
  // With both rules in place the dash and the dot each become an underscore, so a-b.c ends as
  // A_B_C behind the prefix.
  f.store.SetEnvKeyReplacer({{".", "_"}, {"-", "_"}});
  EXPECT_EQ(f.store.EnvName("a-b.c"), "QUORVELL_A_B_C");
}

TEST(Store, EnvironmentIsIgnoredUntilTurnedOn) {
  Store s;
  // This store has no prefix, so the key relay is looked up as plain RELAY.
  std::map<std::string, std::string> env{{"RELAY", "ws://env"}};
  s.SetEnvLookup([&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  s.SetDefault("relay", "ws://default");
  EXPECT_EQ(s.GetString("relay"), "ws://default");
  // Turning the environment on works with the lookup installed earlier, and its value then goes
  // ahead of the default that was just returned.
  s.AutomaticEnv();
  EXPECT_EQ(s.GetString("relay"), "ws://env");
}

TEST(Store, KeysIgnoreLetterCase) {
  Fixture f;
  f.file("Relay: ws://file\nLOG:\n  Level: debug\n");
  EXPECT_EQ(f.store.GetString("RELAY"), "ws://file");
  EXPECT_EQ(f.store.GetString("log.LEVEL"), "debug");
  // Added after the file was read and the key queried, yet it replaces the file's debug: the
  // environment is consulted anew at each query.
  f.env["QUORVELL_LOG_LEVEL"] = "warn";
  EXPECT_EQ(f.store.GetString("Log.Level"), "warn");
}

TEST(Store, AllKeysAreBoundDefaultsAndFileKeysNotEnvironment) {
  Fixture f;
  f.bind("verbose", "false");
  f.store.SetDefault("output", "text");
  // This name exists in the environment alone, so log.format must be missing from the list of
  // keys.
  f.env["QUORVELL_LOG_FORMAT"] = "json";
  f.file("log:\n  level: debug\nextra: 1\n");
  // The keys come out sorted, and nested file entries appear as dotted names without the enclosing
  // map. Here extra and log.level come from the file, output from the default and verbose from the
  // bound flag.
  EXPECT_EQ(f.store.AllKeys(), (std::vector<std::string>{"extra", "log.level", "output", "verbose"}));
  // A map key reports as a map, not as a missing value.
  auto log = f.store.Get("log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->kind, toolkit::Value::Kind::Map);
  EXPECT_FALSE(f.store.Get("unknown"));
}

TEST(Store, ExplicitFileFormatFollowsExtension) {
  struct Case {
    // A non-empty wantErr is a fragment to look for in the message, and wantRelay is then not
    // used. The env-style files define RELAY, which answers to relay because keys ignore letter
    // case.
    std::string name, content, wantRelay, wantErr;
  } cases[] = {
      {"c.yaml", "relay: ws://y\n", "ws://y", ""},
      {"c.yml", "relay: ws://y\n", "ws://y", ""},
      {"c.json", "{\"relay\": \"ws://j\"}", "ws://j", ""},
      {"c.toml", "relay = \"ws://t\"\n", "ws://t", ""},
      {"c.env", "RELAY=ws://e\n", "ws://e", ""},
      {"c.dotenv", "RELAY=ws://d\n", "ws://d", ""},
      // A YAML text in a .json file is no JSON.
      {"c.json", "relay: ws://y\n", "", "parsing "},
      {"c.ini", "relay=ws://i\n", "", "unsupported config type \"ini\""},
      {"config", "relay: ws://n\n", "", "unsupported config type \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.content);
    // Each row has its own store and directory, so a value loaded from one format cannot answer
    // for another.
    Fixture f;
    std::string path = f.dir.write(c.name, c.content);
    f.store.SetConfigFile(path);
    auto r = f.store.ReadInConfig();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(f.store.GetString("relay"), c.wantRelay);
      EXPECT_EQ(f.store.ConfigFileUsed(), path);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.wantErr), std::string::npos) << r.error().message();
    }
  }
}

TEST(Store, ExplicitFileErrorsNameTheFile) {
  Fixture f;
  std::string missing = f.dir.at("missing.yaml");
  f.store.SetConfigFile(missing);
  auto r = f.store.ReadInConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  // The not-found test holds for a search without candidates, not for a missing file that was
  // named explicitly.
  EXPECT_FALSE(toolkit::IsConfigFileNotFound(r.error()));

  // The extension is a supported one, so it is the reading that fails and not the choice of
  // format.
  std::string dir = f.dir.mkdir("adir.yaml");
  f.store.SetConfigFile(dir);
  r = f.store.ReadInConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir + ": is a directory");

  std::string broken = f.dir.write("broken.toml", "a = [\n");
  f.store.SetConfigFile(broken);
  r = f.store.ReadInConfig();
  ASSERT_FALSE(r);
  // The message must name the file and a line; the parser's own wording after that is left open.
  EXPECT_TRUE(r.error().hasPrefix("parsing " + broken + ": line ")) << r.error().message();
}

TEST(Store, SearchTakesFirstCandidateInDirectoryOrder) {
  Fixture f;
  // Directory a exists but holds no candidate at first, so the search goes on to b.
  std::string a = f.dir.mkdir("a"), b = f.dir.mkdir("b");
  f.dir.write("b/config.yaml", "relay: ws://b\n");
  f.store.SetConfigName("config");
  f.store.AddConfigPath(a);
  f.store.AddConfigPath(b);
  ASSERT_TRUE(f.store.ReadInConfig());
  EXPECT_EQ(f.store.GetString("relay"), "ws://b");
  EXPECT_EQ(f.store.ConfigFileUsed(), base::JoinPath(b, "config.yaml"));

  // An earlier directory wins once it has a candidate.
  f.dir.write("a/config.toml", "relay = \"ws://a\"\n");
  // The search runs again at each ReadInConfig, so the file that has since appeared in a takes
  // over from the one in b.
  ASSERT_TRUE(f.store.ReadInConfig());
  EXPECT_EQ(f.store.GetString("relay"), "ws://a");
}

TEST(Store, SearchPrefersJsonAndParsesByConfiguredType) {
  Fixture f;
  // YAML text under a .json name shows which of the two decides the format, the extension or the
  // configured type.
  f.dir.write("config.json", "relay: ws://yaml-in-json\n");
  f.dir.write("config.yaml", "relay: ws://yaml\n");
  f.store.SetConfigName("config");
  f.store.AddConfigPath(f.dir.path());
  // Without a type the .json extension decides, and the text is no JSON.
  auto r = f.store.ReadInConfig();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasPrefix("parsing " + f.dir.at("config.json"))) << r.error().message();
  // The type changes the parser and not the choice of file: config.json is still taken ahead of
  // config.yaml.
  f.store.SetConfigType("yaml");
  ASSERT_TRUE(f.store.ReadInConfig());
  EXPECT_EQ(f.store.ConfigFileUsed(), f.dir.at("config.json"));
  EXPECT_EQ(f.store.GetString("relay"), "ws://yaml-in-json");
}

TEST(Store, SearchSkipsDirectoriesAndFindsBareNameWithType) {
  Fixture f;
  // A directory that bears the name of a preferred candidate must be passed over and not end the
  // search with a read error.
  f.dir.mkdir("config.json");
  f.dir.write("config.yml", "relay: ws://yml\n");
  f.store.SetConfigName("config");
  f.store.SetConfigType("yaml");
  f.store.AddConfigPath(f.dir.path());
  ASSERT_TRUE(f.store.ReadInConfig());
  EXPECT_EQ(f.store.GetString("relay"), "ws://yml");

  // A second store is needed because the first already has a type, with which a bare name would
  // count as a candidate.
  Fixture g;
  g.dir.write("config", "relay: ws://bare\n");
  g.store.SetConfigName("config");
  g.store.AddConfigPath(g.dir.path());
  auto r = g.store.ReadInConfig();
  ASSERT_FALSE(r);  // no type: the bare name is no candidate
  EXPECT_TRUE(toolkit::IsConfigFileNotFound(r.error()));
  g.store.SetConfigType("yaml");
  ASSERT_TRUE(g.store.ReadInConfig());
  EXPECT_EQ(g.store.GetString("relay"), "ws://bare");
}

TEST(Store, SearchPathsAreAbsoluteCleanAndUnique) {
  Store s;
  // The x/.. pair cancels out, and a trailing slash, a doubled slash and a final dot drop away, so
  // three calls leave one entry.
  s.AddConfigPath("/tmp/x/../y/");
  s.AddConfigPath("/tmp/y");
  s.AddConfigPath("/tmp//y/.");
  EXPECT_EQ(s.ConfigPaths(), std::vector<std::string>{"/tmp/y"});
  s.AddConfigPath(".");
  ASSERT_EQ(s.ConfigPaths().size(), 2u);
  // The full path depends on the working directory, so just the leading slash is checked.
  EXPECT_EQ(s.ConfigPaths()[1].front(), '/');
}

}  // namespace
