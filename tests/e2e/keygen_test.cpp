// A key of one's own against a real relay: a key made by keygen posts, and
// a key file that others may read is named in a warning.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nostr/nip19/nip19.hpp"
#include "publishing_fixture.hpp"

namespace {

using pubtest::PublishingTest;

using KeygenE2E = PublishingTest;

std::string escaped(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// The hex key an npub stands for, or "".
std::string hexOfNpub(const std::string& npub) {
  auto d = nostr::nip19::Decode(npub);
  if (!d || d->Prefix != "npub") return "";
  auto* hex = std::get_if<std::string>(&d->Value);
  return hex ? *hex : "";
}

TEST_F(KeygenE2E, ANewKeyOpensASessionUnderThePrintedPublicKey) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string key = tmp.path() + "/my.nsec";
  auto made = run({"keygen", "--out", key});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_GE(made.out.size(), 2u);
  const std::string pub = hexOfNpub(made.out.substr(0, made.out.size() - 1));
  ASSERT_EQ(pub.size(), 64u) << made.out;

  auto started = run({"start", "--title", "First words", "--content", "Hello.", "--relay", relay.url(),
                      "--nsec-file", key});
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.out, "");
  const std::string naddr = pubtest::PrintedNaddr(started.err, "Session created: ");
  ASSERT_FALSE(naddr.empty()) << "no warning, one line naming the session: " << started.err;
  auto pointer = pubtest::Pointer(naddr);
  EXPECT_EQ(pointer.PublicKey, pub);
  auto stored = pubtest::StoredAt(relay.url(), pubtest::Author{"new", "", pub, ""}, pointer.Identifier);
  ASSERT_TRUE(stored.has_value()) << "the relay holds " << pointer.Identifier;
  EXPECT_EQ(stored->PubKey, pub);
  EXPECT_EQ(stored->Content, "Hello.");
  auto valid = stored->CheckSignature();
  EXPECT_TRUE(valid.has_value() && *valid);
}

// A key file with any permission for group or others draws one warning that
// says how to fix it, and the command goes on; the owner's bits alone draw none.
TEST_F(KeygenE2E, AKeyFileOpenToOthersIsWarnedAboutOnce) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  enum Warning { None, Plain, Quoted };  // how the warning shows the path to chmod
  struct Case {
    std::string file;
    int mode;
    Warning warning;
  } cases[] = {
      {"key", 0644, Plain},  {"key", 0640, Plain}, {"key", 0604, Plain},
      {"key", 0620, Plain},  {"my keys/it's.nsec", 0644, Quoted},
      {"key", 0600, None},   {"key", 0400, None},
  };
  for (const auto& c : cases) {
    const std::string path = tmp.write("modes/" + c.file, pubtest::Guest().nsec + "\n", c.mode);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    SCOPED_TRACE(path + " " + mode);
    auto r = run({"sessions", "--relay", relay.url(), "--nsec-file", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::string want = escaped("No sessions found.\n");
    if (c.warning != None) {
      std::string arg = path;
      if (c.warning == Quoted) arg = "'" + std::regex_replace(path, std::regex("'"), "'\\''") + "'";
      want = pubtest::LogLinePattern("WARN", escaped("key file " + path + " is open to others (mode " + mode +
                                                     "); run: chmod 600 " + arg)) +
             "\n" + want;
    }
    EXPECT_TRUE(std::regex_match(r.err, std::regex(want))) << r.err;
  }
}

}  // namespace
