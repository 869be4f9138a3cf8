#include <gtest/gtest.h>

#include <unistd.h>

#include "base/path.hpp"
#include "tempdir.hpp"
#include "toolkit/config/loader.hpp"

namespace {

using toolkit::LoadStore;
using toolkit::Store;

// Runs a test body with the current directory changed and restored.
class InDir {
 public:
  // The old directory is saved in the initializer, before the body moves away from it. The current
  // directory belongs to the whole process, so it must not leak into later tests.
  explicit InDir(const std::string& dir) : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
  ~InDir() { std::filesystem::current_path(old_); }

 private:
  // current_path() gives an absolute path, so going back works from wherever the test has moved.
  std::filesystem::path old_;
};

TEST(LoadStore, DefaultSearchDirectories) {
  qvtest::Scratch tmp;
  std::string home = tmp.mkdir("home"), xdg = tmp.mkdir("xdg"), cwd = tmp.mkdir("cwd");
  // Declared after tmp and so destroyed before it: the process has left the scratch directory by
  // the time tmp goes.
  InDir in(cwd);
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    // The order matters, since earlier directories win.
    std::vector<std::string> want;
  } cases[] = {
      {"both unset: only the current directory", nullptr, nullptr, {cwd}},
      {"both empty: only the current directory", "", "", {cwd}},
      {"HOME only", nullptr, home.c_str(), {home + "/.config/quorvell", home, cwd}},
      {"XDG and HOME", xdg.c_str(), home.c_str(), {xdg + "/quorvell", home + "/.config/quorvell", home, cwd}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::EnvGuard env;
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    Store s;
    ASSERT_TRUE(LoadStore(s, "quorvell", "config", "yaml", "", {}));
    // The list holds candidates, not hits: home/.config/quorvell was never created and still
    // appears.
    EXPECT_EQ(s.ConfigPaths(), c.want);
  }
  // XDG_CONFIG_HOME equal to $HOME/.config is searched once.
  qvtest::EnvGuard env;
  // Both rules now yield home/.config/quorvell, so three paths are expected instead of four.
  std::string same = home + "/.config";
  env.set("XDG_CONFIG_HOME", same.c_str());
  env.set("HOME", home.c_str());
  Store s;
  ASSERT_TRUE(LoadStore(s, "quorvell", "config", "yaml", "", {}));
  EXPECT_EQ(s.ConfigPaths(), (std::vector<std::string>{home + "/.config/quorvell", home, cwd}));
}

TEST(LoadStore, CurrentDirectoryOnlyWhenNoEarlierCandidate) {
  qvtest::Scratch tmp;
  std::string home = tmp.mkdir("home"), cwd = tmp.mkdir("cwd");
  // Files are added from the lowest priority to the highest, so each step must override the one
  // before while the older files still exist. A new Store each time keeps earlier values out.
  tmp.write("cwd/config.yaml", "relay: ws://cwd\n");
  InDir in(cwd);
  qvtest::EnvGuard env;
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("HOME", home.c_str());
  {
    Store s;
    ASSERT_TRUE(LoadStore(s, "quorvell", "config", "yaml", "", {}));
    EXPECT_EQ(s.GetString("relay"), "ws://cwd");
  }
  // The extension is yml although the type given is yaml; the file is still found.
  tmp.write("home/config.yml", "relay: ws://home\n");
  {
    Store s;
    ASSERT_TRUE(LoadStore(s, "quorvell", "config", "yaml", "", {}));
    EXPECT_EQ(s.GetString("relay"), "ws://home");
  }
  tmp.write("home/.config/quorvell/config.env", "relay: ws://app\n");  // read as YAML: the type is set
  {
    Store s;
    ASSERT_TRUE(LoadStore(s, "quorvell", "config", "yaml", "", {}));
    EXPECT_EQ(s.GetString("relay"), "ws://app");
    EXPECT_EQ(s.ConfigFileUsed(), home + "/.config/quorvell/config.env");
  }
}

TEST(LoadStore, MissingFileIsFineBrokenFileIsNot) {
  qvtest::Scratch tmp;
  Store s;
  EXPECT_TRUE(LoadStore(s, "app", "config", "yaml", "", {tmp.path()}));
  std::string file = tmp.write("config.yaml", "a: [\n");
  Store t;
  auto r = LoadStore(t, "app", "config", "yaml", "", {tmp.path()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasPrefix("reading config: parsing " + file + ": line 2")) << r.error().message();
}

TEST(LoadStore, TurnsOnEnvironmentWithDashReplacement) {
  qvtest::Scratch tmp;
  qvtest::EnvGuard env;
  env.set("APPX_SOME_KEY", "from-env");
  env.set("APPX_EMPTY", "");
  Store s;
  // An environment variable that is set but empty counts as absent, so APPX_EMPTY must not hide
  // this default.
  s.SetDefault("empty", "default");
  ASSERT_TRUE(LoadStore(s, "app", "config", "", "APPX", {tmp.path()}));
  // Dash and dot both turn into an underscore, so some-key and some.key read the same
  // APPX_SOME_KEY.
  EXPECT_EQ(s.GetString("some-key"), "from-env");
  EXPECT_EQ(s.GetString("some.key"), "from-env");
  EXPECT_EQ(s.GetString("empty"), "default");
}

TEST(LoadStore, KeepsEarlierPrefixWhenGivenNone) {
  qvtest::Scratch tmp;
  Store s;
  s.SetEnvPrefix("QUORVELL");
  ASSERT_TRUE(LoadStore(s, "quorvell", "config", "yaml", "", {tmp.path()}));
  // The empty prefix argument leaves the one set before the call in place.
  EXPECT_EQ(s.EnvName("log.level"), "QUORVELL_LOG_LEVEL");
}

TEST(LoadStore, SearchPathsAreExpanded) {
  qvtest::Scratch tmp;
  qvtest::EnvGuard env;
  env.set("HOME", tmp.path().c_str());
  tmp.write("cfg/settings.json", "{\"relay\": \"ws://j\"}");
  Store s;
  // With no type given, the .json extension decides how the file is read. Naming a directory also
  // replaces the default search list, which is why one path remains.
  ASSERT_TRUE(LoadStore(s, "app", "settings", "", "", {"~/cfg"}));
  EXPECT_EQ(s.ConfigPaths(), std::vector<std::string>{tmp.path() + "/cfg"});
  EXPECT_EQ(s.GetString("relay"), "ws://j");
}

TEST(ExpandPath, OnlyALeadingTildeSlashWithHome) {
  qvtest::EnvGuard env;
  env.set("HOME", "/home/ann");
  // Expansion also normalizes: in ~/a/../b//c the a/.. pair cancels and the double slash
  // collapses. A bare ~ and another user's ~bob are left as they are.
  struct Case {
    std::string in, want;
  } withHome[] = {
      {"~/notes/key", "/home/ann/notes/key"},
      {"~/a/../b//c", "/home/ann/b/c"},
      {"~/", "/home/ann"},
      {"~", "~"},
      {"~bob/key", "~bob/key"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel/path", "rel/path"},
      {"", ""},
  };
  for (const auto& c : withHome) EXPECT_EQ(toolkit::expandPath(c.in), c.want) << c.in;
  env.set("HOME", "");
  // With HOME empty the path stays untouched; joining would have turned it into /notes/key at the
  // root.
  EXPECT_EQ(toolkit::expandPath("~/notes/key"), "~/notes/key");
  env.set("HOME", nullptr);
  EXPECT_EQ(toolkit::expandPath("~/notes/key"), "~/notes/key");
}

}  // namespace
