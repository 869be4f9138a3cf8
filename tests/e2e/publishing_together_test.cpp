// Publishing commands of one key run at the same time: each takes its turn
// under the key's lock, so no post is lost and none is reported that the
// relay does not hold; and when a post from elsewhere takes the address
// anyway, the read-back after the relay's OK tells.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "publishing_fixture.hpp"
#include "support/child.hpp"

namespace {

using pubtest::Address;
using pubtest::Author;
using pubtest::Guest;
using pubtest::Hashtags;
using pubtest::Host;
using pubtest::OnEvent;
using pubtest::PublishingTest;
using pubtest::ScriptedRelay;
using namespace std::chrono_literals;

// Generous: only catches a command that hangs.
constexpr auto kExitBound = 60s;
const std::string kDay = "26-03-26";
const std::string kAnchorD = "quorvell/26-03-26/opening-remarks";
const std::string kTopicD = "quorvell/26-03-26/agent-ethics";

std::string twice(const std::string& msg) { return "Error: " + msg + "\nError: " + msg + "\n"; }

// Log lines begin with the local date and time; they become "<time> ".
std::string untimed(const std::string& err) {
  static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(err, stamp, "$1<time> ");
}

std::string waitingLine(const std::string& lock) {
  return "<time> INFO waiting for another quorvell publishing with this key lock=" + lock + "\n";
}

std::string replacedLine(const std::string& naddr) {
  return "<time> WARN published post was replaced by another post of this key naddr=" + naddr + "\n";
}

// A command that waited long for its turn says so once; that line is taken
// out before the rest is compared exactly.
std::string withoutWaiting(const std::string& err) {
  static const std::regex line(R"((^|\n)<time> INFO waiting for another quorvell publishing with this key lock=[^\n]*\n)");
  return std::regex_replace(untimed(err), line, "$1");
}

std::string naddrOf(const Author& by, const std::string& dtag, const std::string& relay) {
  return *nostr::nip19::EncodeEntity(by.pubkey, 30023, dtag, {relay});
}

nostr::Tags concat(nostr::Tags a, const nostr::Tags& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The host's session and topic of kDay.
std::vector<nostr::Event> hostThread() {
  return {
      pubtest::Post(Host(), concat(nostr::Tags{{"d", kAnchorD}, {"title", "S"}}, Hashtags(kDay)), "s"),
      pubtest::Post(Host(),
                    concat(nostr::Tags{{"d", kTopicD}, {"title", "T"}, {"a", Address(Host(), kAnchorD), "", "root"}},
                           Hashtags(kDay)),
                    "t"),
  };
}

// A reply of the guest to the host's topic, as another machine of the same
// key could have published it.
nostr::Event guestReply(int number, const std::string& content) {
  return pubtest::Post(Guest(),
                       concat(nostr::Tags{{"d", "quorvell/26-03-26/re-agent-ethics-" + std::to_string(number)},
                                          {"title", "Re: T"},
                                          {"a", Address(Host(), kAnchorD), "", "root"},
                                          {"a", Address(Host(), kTopicD), "", "reply"}},
                              Hashtags(kDay)),
                       content);
}

class PublishingTogether : public PublishingTest {
 protected:
  // Each command line as a process of its own, all started before any is
  // waited for.
  std::vector<qvtest::Child::Exit> together(const Author& a, const std::string& url,
                                            const std::vector<std::vector<std::string>>& commands) {
    // Written once: a key file rewritten while another process reads it
    // would be read torn.
    const std::string key = keyFile(a);
    std::vector<std::unique_ptr<qvtest::Child>> children;
    for (auto args : commands) {
      args.insert(args.end(), {"--relay", url, "--nsec-file", key});
      children.push_back(std::make_unique<qvtest::Child>(args, options(Input{})));
      EXPECT_TRUE(children.back()->started()) << children.back()->error();
    }
    std::vector<qvtest::Child::Exit> exits;
    for (auto& c : children) {
      exits.push_back(c->wait(kExitBound));
      EXPECT_FALSE(exits.back().timedOut) << exits.back().err;
    }
    return exits;
  }

  // The lock file of an author's key, with the folder made as the program
  // makes it, when no XDG_RUNTIME_DIR is set.
  std::string lockPath(const Author& a) {
    const std::string dir = home + "/.cache/quorvell/locks";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(home + "/.cache", std::filesystem::perms::owner_all);
    std::filesystem::permissions(home + "/.cache/quorvell", std::filesystem::perms::owner_all);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir + "/" + a.pubkey;
  }
};

// The lock as another process holds it.
struct HeldLock {
  int fd;
  explicit HeldLock(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() { ::close(fd); }
};

int eventsIn(const std::vector<std::string>& messages) {
  auto labels = pubtest::Labels(messages);
  return static_cast<int>(std::count(labels.begin(), labels.end(), "EVENT"));
}

TEST_F(PublishingTogether, TenRepliesOfOneKeyGetNumbersOneToTen) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  pubtest::Seed(url, hostThread());
  const std::string topic = naddrOf(Host(), kTopicD, url);
  auto content = [](int i) { return "parallel reply number " + std::to_string(i) + " of ten."; };
  std::vector<std::vector<std::string>> commands;
  for (int i = 1; i <= 10; i++) commands.push_back({"reply", "--to", topic, "--content", content(i)});

  auto exits = together(Guest(), url, commands);
  std::set<std::string> dtags;
  for (const auto& e : exits) {
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "");
    std::string naddr = pubtest::PrintedNaddr(withoutWaiting(e.err), "Reply created: ");
    EXPECT_NE(naddr, "") << e.err;
    dtags.insert(pubtest::Pointer(naddr).Identifier);
  }
  std::set<std::string> want;
  for (int i = 1; i <= 10; i++) want.insert("quorvell/26-03-26/re-agent-ethics-" + std::to_string(i));
  EXPECT_EQ(dtags, want);

  auto read = runAs(Guest(), url, {"read", "--session", naddrOf(Host(), kAnchorD, url)});
  ASSERT_EQ(read.status, 0) << read.err;
  for (int i = 1; i <= 10; i++) {
    const std::string c = content(i);
    size_t seen = 0;
    for (size_t at = read.err.find(c); at != std::string::npos; at = read.err.find(c, at + 1)) seen++;
    EXPECT_EQ(seen, 1u) << c << " in\n" << read.err;
  }
}

TEST_F(PublishingTogether, TenStartsOfOneKeyAndDateOneWins) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < 10; i++)
    commands.push_back({"start", "--title", "S", "--content", "session " + std::to_string(i), "--date", "2026-03-26"});

  auto exits = together(Host(), url, commands);
  const std::string naddr = naddrOf(Host(), kAnchorD, url);
  int winner = -1;
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(exits[i].out, "");
    if (exits[i].status == 0) {
      EXPECT_EQ(winner, -1) << "a second winner";
      winner = i;
      EXPECT_EQ(withoutWaiting(exits[i].err), "Session created: " + naddr + "\n");
    } else {
      EXPECT_EQ(exits[i].status, 1);
      EXPECT_EQ(withoutWaiting(exits[i].err), twice("post already exists: " + naddr));
    }
  }
  ASSERT_NE(winner, -1);
  auto stored = pubtest::StoredAt(url, Host(), kAnchorD);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Content, "session " + std::to_string(winner));
}

// While another process holds the key's lock the command waits out its
// bound, then fails having sent nothing; a command of another key goes on
// meanwhile.
TEST_F(PublishingTogether, HeldLockIsWaitedForThenRefused) {
  const std::string lock = lockPath(Host());
  HeldLock held(lock);
  pubtest::Script script;
  script.onEvent = OnEvent::Accept;
  Input shortWait;
  shortWait.env["QUORVELL_LOCK_TIMEOUT"] = "0.5";
  const std::vector<std::string> start = {"start", "--title", "S", "--content", "x", "--date", "2026-03-26"};

  ScriptedRelay blocked(script);
  auto began = std::chrono::steady_clock::now();
  auto r = runAs(Host(), blocked.url(), start, shortWait);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, twice("another quorvell is publishing with this key: " + lock));
  EXPECT_GE(took, 500ms) << "the bound is waited out";
  auto seen = blocked.stop();
  EXPECT_EQ(pubtest::Labels(seen), std::vector<std::string>()) << "no query and no event";

  ScriptedRelay other(script);
  auto g = runAs(Guest(), other.url(), start, shortWait);
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.err, "Session created: " + naddrOf(Guest(), kAnchorD, other.url()) + "\n");
  EXPECT_EQ(eventsIn(other.stop()), 1);
}

TEST_F(PublishingTogether, InterruptWhileWaitingEndsAtOnceWithNothingSent) {
  const std::string lock = lockPath(Host());
  HeldLock held(lock);
  pubtest::Script script;
  script.onEvent = OnEvent::Accept;
  ScriptedRelay relay(script);
  qvtest::Child c({"start", "--title", "S", "--content", "x", "--date", "2026-03-26", "--relay", relay.url(),
                   "--nsec-file", keyFile(Host())},
                  options(Input{}));
  ASSERT_TRUE(c.started()) << c.error();
  auto note = c.readLineUntil([](const std::string& l) { return l.find(" INFO waiting for another") != std::string::npos; },
                              20s);
  ASSERT_TRUE(note.has_value()) << c.err();
  c.sendSignal(SIGINT);
  // Well inside the default 30 s bound: the signal ended the wait.
  auto e = c.wait(10s);
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(untimed(e.err), waitingLine(lock) + twice("interrupted while waiting for " + lock));
  EXPECT_EQ(eventsIn(relay.stop()), 0);
}

// The relay takes each EVENT but then holds another post of the same key at
// the address, as when another machine won the race: a reply moves on to
// the next free number, a session or topic is refused. A relay that holds
// nothing there after its OK is not believed either.
TEST_F(PublishingTogether, ReadBackOfAnotherPost) {
  auto thread = hostThread();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<int> rivalReplies;  // numbers taken by replies from elsewhere
    std::string rivalAt;            // the d tag of a session or topic from elsewhere
    OnEvent onEvent;
    int status;
    std::vector<std::string> replaced;  // d tags reported replaced, in order
    std::string last;                   // what ends standard error
    int events;
  } cases[] = {
      {"reply moves on", {"reply", "--to", "@topic", "--content", "mine"}, {1}, "", OnEvent::Accept, 0,
       {"quorvell/26-03-26/re-agent-ethics-1"}, "Reply created: @re-agent-ethics-2\n", 2},
      {"reply gives up", {"reply", "--to", "@topic", "--content", "mine"}, {1, 2, 3}, "", OnEvent::Accept, 1,
       {"quorvell/26-03-26/re-agent-ethics-1", "quorvell/26-03-26/re-agent-ethics-2",
        "quorvell/26-03-26/re-agent-ethics-3"},
       twice("publishing reply: replaced by other posts of this key 3 times"), 3},
      {"start refused", {"start", "--title", "S", "--content", "mine", "--date", "2026-03-26"}, {}, kAnchorD,
       OnEvent::Accept, 1, {kAnchorD}, twice("post already exists: @opening-remarks"), 1},
      {"topic refused", {"topic", "--session", "@anchor", "--title", "Agent ethics", "--content", "mine"}, {}, kTopicD,
       OnEvent::Accept, 1, {kTopicD}, twice("post already exists: @agent-ethics"), 1},
      {"nothing held", {"start", "--title", "S", "--content", "mine", "--date", "2026-03-26"}, {}, "",
       OnEvent::Forget, 1, {}, twice("reading back session: the relay holds nothing at its address"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pubtest::Script script;
    script.posts = thread;
    script.onEvent = c.onEvent;
    for (int n : c.rivalReplies) script.rivals.push_back(guestReply(n, "from elsewhere"));
    if (!c.rivalAt.empty())
      script.rivals.push_back(
          pubtest::Post(Guest(), concat(nostr::Tags{{"d", c.rivalAt}, {"title", "S"}}, Hashtags(kDay)), "elsewhere"));
    ScriptedRelay relay(script);
    const std::string url = relay.url();
    auto fill = [&](std::string text) {
      text = std::regex_replace(text, std::regex("@topic"), naddrOf(Host(), kTopicD, url));
      text = std::regex_replace(text, std::regex("@anchor"), naddrOf(Host(), kAnchorD, url));
      text = std::regex_replace(text, std::regex("@agent-ethics"), naddrOf(Guest(), kTopicD, url));
      text = std::regex_replace(text, std::regex("@re-agent-ethics-2"),
                                naddrOf(Guest(), "quorvell/26-03-26/re-agent-ethics-2", url));
      return std::regex_replace(text, std::regex("@opening-remarks"), naddrOf(Guest(), kAnchorD, url));
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a));
    auto r = runAs(Guest(), url, args);
    std::string want;
    for (const auto& d : c.replaced) want += replacedLine(naddrOf(Guest(), d, url));
    want += fill(c.last);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(untimed(r.err), want);
    EXPECT_EQ(eventsIn(relay.stop()), c.events);
  }
}

}  // namespace
