// keygen as a user runs it: the key file it leaves behind, what it prints,
// and the files it refuses to touch.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <regex>
#include <set>

#include <simdjson.h>

#include "cli_fixture.hpp"
#include "nostr/event/keys.hpp"
#include "nostr/nip19/nip19.hpp"
#include "toolkit/relay/nsec.hpp"

namespace {

using qvtest::CliTest;
using qvtest::Twice;

using Keygen = CliTest;

const std::regex kNsecLine("nsec1[02-9ac-hj-np-z]{58}\n");
const std::regex kNpubLine("npub1[02-9ac-hj-np-z]{58}\n");

int modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The public key (hex) of the nsec a key file holds, or "" when it holds none.
std::string publicKeyOfFile(const std::string& path) {
  std::string text = qvtest::ReadFile(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto secret = toolkit::NsecToHex(text);
  if (!secret) return "";
  auto pub = nostr::GetPublicKey(secret->view());
  return pub ? *pub : "";
}

std::set<std::string> entriesOf(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string npubOf(const std::string& hex) { return *nostr::nip19::EncodePublicKey(hex); }

// Under any umask the new file is the owner's alone, holds an nsec and a
// newline, and the printed npub belongs to that nsec. Each run makes a new key.
TEST_F(Keygen, WritesAnOwnerOnlyKeyFileAndPrintsItsNpub) {
  std::set<std::string> npubs;
  for (const char* umask : {"000", "022", "077", "277"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    std::string out = tmp.mkdir(std::string("u") + umask) + "/key";
    auto r = qvtest::Run({"-c", std::string("umask ") + umask + "; exec \"$0\" \"$@\"", QUORVELL_BINARY, "keygen",
                          "--out", out},
                         {cwd, env, std::nullopt, "/bin/sh", ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, kNpubLine)) << r.out;
    EXPECT_EQ(modeOf(out), 0600);
    EXPECT_TRUE(std::regex_match(qvtest::ReadFile(out), kNsecLine));
    std::string pub = publicKeyOfFile(out);
    ASSERT_EQ(pub.size(), 64u);
    EXPECT_EQ(r.out, npubOf(pub) + "\n");
    npubs.insert(r.out);
  }
  EXPECT_EQ(npubs.size(), 4u) << "every run makes a new key";
}

// A relative --out is taken from the current folder, as any path is.
TEST_F(Keygen, RelativePathIsInTheCurrentFolder) {
  auto r = run({"keygen", "--out", "./my.nsec"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, npubOf(publicKeyOfFile(cwd + "/my.nsec")) + "\n");
}

// The JSON form names the public key twice and never the secret.
TEST_F(Keygen, JSONOutputHasTheNpubAndTheHexKey) {
  std::string out = tmp.path() + "/key";
  auto r = run({"keygen", "--out", out, "--output", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(r.out);
  simdjson::ondemand::document doc;
  ASSERT_EQ(parser.iterate(json).get(doc), simdjson::SUCCESS) << r.out;
  simdjson::ondemand::object obj;
  ASSERT_EQ(doc.get_object().get(obj), simdjson::SUCCESS) << r.out;
  std::map<std::string, std::string> fields;
  for (auto field : obj) {
    std::string_view key, value;
    ASSERT_EQ(field.unescaped_key().get(key), simdjson::SUCCESS);
    ASSERT_EQ(field.value().get_string().get(value), simdjson::SUCCESS) << key;
    fields[std::string(key)] = std::string(value);
  }
  const std::string pub = publicKeyOfFile(out);
  ASSERT_EQ(pub.size(), 64u);
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"npub", npubOf(pub)}, {"pubkey", pub}}));
  EXPECT_EQ(r.out, "{\n  \"npub\": \"" + npubOf(pub) + "\",\n  \"pubkey\": \"" + pub + "\"\n}\n");
}

// What is already at the path stays as it was: a file, a link (even one to
// nothing) and a folder.
TEST_F(Keygen, RefusesToOverwriteAnything) {
  const std::string file = tmp.write("existing", "nsec1keepme\n", 0644);
  const std::string dangling = tmp.path() + "/dangling";
  const std::string target = tmp.path() + "/target";
  ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
  const std::string folder = tmp.mkdir("folder");
  for (const auto& path : {file, dangling, folder, folder + "/"}) {
    SCOPED_TRACE(path);
    const std::string shown = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    auto r = run({"keygen", "--out", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Twice("key file \"" + shown + "\" already exists; not overwriting it"));
  }
  EXPECT_EQ(qvtest::ReadFile(file), "nsec1keepme\n");
  EXPECT_EQ(modeOf(file), 0644);
  EXPECT_FALSE(std::filesystem::exists(target)) << "nothing written through the link";
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_EQ(entriesOf(tmp.path()), (std::set<std::string>{"cwd", "dangling", "existing", "folder", "home"}))
      << "no temporary file left behind";
}

// The key reaches its name whole or not at all: killed in the middle of
// writing (the file-size limit stops the first write), keygen leaves no key
// file; told of the failure instead, it also leaves no temporary file.
TEST_F(Keygen, AnInterruptedWriteLeavesNoKeyUnderItsName) {
  const std::string folder = tmp.mkdir("keys");
  const std::string out = folder + "/key";
  struct Case {
    const char* name;
    const char* shell;
    int status;
    std::string err;
  } cases[] = {
      {"killed", "ulimit -f 0; exec \"$0\" \"$@\"", 128 + SIGXFSZ, ""},
      {"write fails", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", 1,
       Twice("writing key file \"" + out + "\": write " + out + ": file too large")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = qvtest::Run({"-c", c.shell, QUORVELL_BINARY, "keygen", "--out", out}, {cwd, env, std::nullopt, "/bin/sh", ""});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no temporary file left behind";
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    for (const auto& e : entriesOf(folder)) std::filesystem::remove(folder + "/" + e);
  }
  auto r = run({"keygen", "--out", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entriesOf(folder), (std::set<std::string>{"key"}));
}

TEST_F(Keygen, RefusesAPathWhoseFolderDoesNotExist) {
  const std::string out = tmp.path() + "/no/such/key";
  auto r = run({"keygen", "--out", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Twice("cannot create key file \"" + out + "\": folder \"" + tmp.path() +
                         "/no/such\" does not exist"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/no"));
}

TEST_F(Keygen, OutIsRequired) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string out = "";
  } cases[] = {
      {{"keygen"}, Twice("required flag(s) \"out\" not set")},
      // With JSON asked for, stdout still carries one document: the error.
      {{"keygen", "--output", "json"},
       Twice("required flag(s) \"out\" not set"),
       "{\"error\":\"required flag(s) \\\"out\\\" not set\"}\n"},
      {{"keygen", "--out", ""}, Twice("--out needs a file path")},
      {{"keygen", "--out"}, Twice("flag needs an argument: --out")},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.size();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
}

// A first key is made before anything is configured: a broken configuration
// file, a bad relay or a missing key file named in the environment stop it not.
TEST_F(Keygen, NeedsNoConfiguration) {
  tmp.write("home/.config/quorvell/config.yaml", "relay: [unclosed\n");
  env["QUORVELL_RELAY"] = "ftp://relay.example";
  env["QUORVELL_NSEC_FILE"] = tmp.path() + "/missing";
  auto r = run({"keygen", "--out", tmp.path() + "/key"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(r.out, kNpubLine)) << r.out;
}

TEST_F(Keygen, HelpNamesTheFlag) {
  auto r = run({"keygen", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Makes a new Nostr key", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nUsage:\n  quorvell keygen [flags]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      --out string   file to create for the new nsec\n"), std::string::npos) << r.out;
}

}  // namespace
