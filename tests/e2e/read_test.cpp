// The read command as a user runs it: the binary against the real relay
// holding a session of a few hundred posts, published straight to the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "e2e/user_fixtures.hpp"
#include "nostr/nip19/nip19.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/events.hpp"
#include "roundtable/naddr.hpp"
#include "support/real_relay.hpp"
#include "roundtable/tags.hpp"

namespace {

using nostr::Event;
using nostr::Timestamp;
using quorvell::ZonedTime;
using qvtest::ErrorReport;
using qvtest::MakeUser;
using qvtest::RealRelay;
using qvtest::RealRelayOptions;
using qvtest::RelayAuth;
using qvtest::SignedAs;
using qvtest::TestUser;
using qvtest::UserShell;

using ReadOnRealRelay = qvtest::RealRelayTest;

const ZonedTime kDate = ZonedTime::UTCDate(2026, 3, 26);
constexpr Timestamp kStart = 1774519200;  // 2026-03-26T10:00:00Z

// A session as the test means it to be shown: every post with the node it
// belongs under, so the expected view is built from the plan rather than by
// re-running the program's placement rules.
class SessionPlan {
 public:
  explicit SessionPlan(std::vector<TestUser> users) : users_(std::move(users)) {}

  int anchor(int user, std::string title, std::string content, Timestamp at, bool selfTagged) {
    Event ev = quorvell::NewSessionEvent(title, content, kDate, users_[user].pubkey);
    // An unmarked a tag naming the session makes the relay send the anchor
    // again among the session's events.
    if (selfTagged)
      ev.Tags.push_back(
          nostr::Tag{"a", quorvell::EventAddress(users_[user].pubkey, quorvell::SessionDTag(kDate))});
    return add(SignedAs(ev, users_[user], at), user, std::move(title), std::move(content), -1, "opening-remarks");
  }

  int topic(int user, std::string title, std::string content, Timestamp at) {
    std::string slug = "topic-" + std::to_string(posts_.size());
    Event ev = quorvell::NewTopicEvent(address(0), title, content, slug, kDate, users_[user].pubkey);
    return add(SignedAs(ev, users_[user], at), user, std::move(title), std::move(content), 0, slug);
  }

  // A reply to parent; shownUnderAnchor when the thread cannot place it
  // under its parent (a parent newer than itself).
  int reply(int user, int parent, std::string title, std::string content, Timestamp at, bool shownUnderAnchor) {
    int number = ++replies_[parent];
    Event ev = quorvell::NewReplyEvent(address(0), address(parent), title, content, number, kDate, posts_[parent].slug,
                                       users_[user].pubkey);
    std::string slug = "re-" + posts_[parent].slug + "-" + std::to_string(number);
    return add(SignedAs(ev, users_[user], at), user, std::move(title), std::move(content),
               shownUnderAnchor ? 0 : parent, slug);
  }

  // A reply naming a parent that is not on the relay: shown under the anchor.
  int orphan(int user, std::string title, std::string content, Timestamp at) {
    std::string ghost = quorvell::EventAddress(users_[user].pubkey, "quorvell/26-03-26/ghost");
    Event ev = quorvell::NewReplyEvent(address(0), ghost, title, content, 1, kDate, "ghost", users_[user].pubkey);
    return add(SignedAs(ev, users_[user], at), user, std::move(title), std::move(content), 0,
               "re-ghost-" + std::to_string(posts_.size()));
  }

  // An event the relay returns with the session but the thread leaves out.
  void hidden(Event ev) { hidden_.push_back(std::move(ev)); }

  int depth(int i) const { return posts_[i].depth; }
  const std::string& address(int i) const { return posts_[i].address; }
  const Event& event(int i) const { return posts_[i].ev; }
  size_t size() const { return posts_.size(); }

  std::vector<Event> allEvents() const {
    std::vector<Event> out = hidden_;
    for (const auto& p : posts_) out.push_back(p.ev);
    return out;
  }

  // The thread as the program shows it, in a time zone of UTC: topics first
  // under the anchor, then the replies shown there; elsewhere replies oldest
  // first.
  std::string expectedView() const {
    std::map<int, std::vector<int>> children;
    std::vector<int> order(posts_.size());
    for (size_t i = 0; i < posts_.size(); i++) order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return posts_[a].ev.CreatedAt < posts_[b].ev.CreatedAt; });
    for (int i : order)
      if (posts_[i].isTopic) children[0].push_back(i);
    for (int i : order)
      if (i != 0 && !posts_[i].isTopic) children[posts_[i].shownUnder].push_back(i);
    std::string out;
    render(out, 0, 0, children);
    return out;
  }

 private:
  struct Planned {
    Event ev;
    int user;
    std::string title, content, slug, address;
    int shownUnder;
    bool isTopic;
    int depth;
  };

  int add(Event ev, int user, std::string title, std::string content, int shownUnder, std::string slug) {
    Planned p{ev, user, std::move(title), std::move(content), std::move(slug), "", shownUnder, false, 0};
    p.address = quorvell::EventAddress(ev.PubKey, quorvell::ExtractDTag(ev));
    auto refs = quorvell::ExtractATagsByMarker(ev);
    p.isTopic = !refs.Root.empty() && refs.Reply.empty();
    p.depth = shownUnder < 0 ? 0 : posts_[shownUnder].depth + 1;
    posts_.push_back(std::move(p));
    return static_cast<int>(posts_.size() - 1);
  }

  void render(std::string& out, int i, int depth, const std::map<int, std::vector<int>>& children) const {
    const Planned& p = posts_[i];
    std::string indent(2 * depth, ' ');
    if (depth > 0) {
      out += indent;
      for (int k = 0; k < 40 - 2 * depth; k++) out += "─";
      out += "\n";
    }
    out += indent + "**" + p.title + "** by " + qvtest::Shortened(users_[p.user].npub) + " at " +
           qvtest::UTCTimeText(p.ev.CreatedAt) + "\n";
    size_t from = 0;
    while (true) {
      size_t nl = p.content.find('\n', from);
      out += indent + "  " + p.content.substr(from, nl == std::string::npos ? std::string::npos : nl - from) + "\n";
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    out += "\n";
    auto it = children.find(i);
    if (it == children.end()) return;
    for (int c : it->second) render(out, c, depth + 1, children);
  }

  std::vector<TestUser> users_;
  std::vector<Planned> posts_;
  std::vector<Event> hidden_;
  std::map<int, int> replies_;
};

std::string contentOf(int i, std::mt19937& rng) {
  std::string body = "Post " + std::to_string(i) + " says **something** about `agents`.\n\n";
  int lines = 1 + static_cast<int>(rng() % 6);
  for (int k = 0; k < lines; k++) body += "- point " + std::to_string(k) + ": naïve café — ☕\n";
  switch (i % 9) {
    case 0: return "";                                // empty content still shows one line
    case 1: return body;                              // ends with a newline: a last empty line
    case 2: return "windows\r\nline endings\r\n";     // \r stays
    case 3: return "> quoted\n\n```\ncode\n```";
    default: body.pop_back(); return body;
  }
}

std::string naddrOf(const Event& ev, const std::string& relay) {
  return *nostr::nip19::EncodeEntity(ev.PubKey, 30023, quorvell::ExtractDTag(ev), {relay});
}

TEST_F(ReadOnRealRelay, ShowsAWholeSessionOfHundredsOfPostsAsOneThread) {
  std::vector<TestUser> users = {MakeUser(1), MakeUser(2), MakeUser(3)};
  SessionPlan plan(users);
  std::mt19937 rng(2026);
  Timestamp now = kStart;
  plan.anchor(0, "Agents and their tools", "# Welcome\n\nSay what you think.", now, true);

  // Topics come with gaps that later replies fill, so neither the order of
  // publishing nor the relay's (newest first) is the order shown.
  for (int k = 0; k < 12; k++) plan.topic(k % 3, "Topic " + std::to_string(k), contentOf(k, rng), kStart + 1000 * (12 - k));
  now = kStart + 20000;
  std::vector<int> replies;
  auto addReply = [&](int parent) {
    now += 10 + rng() % 50;
    int i = static_cast<int>(plan.size());
    replies.push_back(plan.reply(i % 3, parent, "Reply " + std::to_string(i), contentOf(i, rng), now, false));
  };
  // One chain eighteen replies deep, then replies wherever they fall.
  for (int k = 0; k < 18; k++) addReply(replies.empty() ? 1 : replies.back());
  for (int k = 0; k < 262; k++) {
    int parent;
    uint32_t pick = rng() % 100;
    if (pick < 4) parent = 0;  // straight to the anchor
    else if (pick < 45) parent = replies.back();
    else if (pick < 70) parent = replies[rng() % replies.size()];
    else parent = 1 + static_cast<int>(rng() % 12);
    if (plan.depth(parent) >= 18) parent = 1 + static_cast<int>(rng() % 12);
    addReply(parent);
  }
  // A reply older than the post it answers cannot sit under it, nor can one
  // whose parent is not on the relay; a reply to such a reply still sits
  // under it.
  int late = plan.reply(1, replies[200], "Late parent", "answers a newer post", plan.event(replies[200]).CreatedAt - 5,
                        true);
  plan.reply(2, late, "Under the late one", "still nested", now + 100, false);
  plan.orphan(0, "Lost parent", "answers a post that is gone", now + 200);
  // Terminal control sequences from the relay: escaped in the text view,
  // as stored with --raw.
  plan.reply(2, replies[10], "\x1b]0;owned\x07Title", "\x1b[2J\x1b[31mred\x1b[0m and a bell\x07", now + 300, false);

  // On the relay with the session but left out of the thread: a second post
  // without markers and a reply marker without a root.
  const std::string session = plan.address(0);
  Event second = quorvell::NewSessionEvent("Another anchor", "x", kDate, users[1].pubkey);
  second.Tags.push_back(nostr::Tag{"a", session});
  plan.hidden(SignedAs(second, users[1], kStart + 5));
  Event rootless = quorvell::NewReplyEvent(session, session, "Rootless", "x", 9, kDate, "x", users[2].pubkey);
  std::erase_if(rootless.Tags, [](const nostr::Tag& t) { return t.size() == 4 && t[3] == "root"; });
  plan.hidden(SignedAs(rootless, users[2], kStart + 6));

  std::vector<Event> events = plan.allEvents();
  ASSERT_LT(events.size(), 500u) << "one query returns at most 500";
  std::shuffle(events.begin(), events.end(), rng);

  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  qvtest::PublishAll(relay.url(), events);

  const std::string want = plan.expectedView();
  ASSERT_EQ(want.rfind("**Agents and their tools** by ", 0), 0u);
  ASSERT_NE(want.find("\x1b[2J\x1b[31mred"), std::string::npos);
  // The plan puts these straight under the anchor, and the chains deep.
  ASSERT_NE(want.find("\n  **Late parent** by "), std::string::npos);
  ASSERT_NE(want.find("\n    **Under the late one** by "), std::string::npos);
  ASSERT_NE(want.find("\n  **Lost parent** by "), std::string::npos);
  ASSERT_NE(want.find("\n" + std::string(36, ' ') + "**Reply "), std::string::npos);
  std::string escaped = want;
  const std::pair<std::string, std::string> shown[] = {
      {"\x1b]0;owned\x07Title", "\\x1b]0;owned\\x07Title"},
      {"\x1b[2J\x1b[31mred\x1b[0m and a bell\x07", "\\x1b[2J\\x1b[31mred\\x1b[0m and a bell\\x07"},
  };
  for (const auto& [stored, safe] : shown) {
    size_t at = escaped.find(stored);
    ASSERT_NE(at, std::string::npos);
    escaped.replace(at, stored.size(), safe);
  }
  UserShell reader(users[2]);
  const std::string naddr = naddrOf(plan.event(0), relay.url());
  for (bool raw : {false, true}) {
    std::vector<std::string> args = {"read", "--session", naddr};
    if (raw) args.push_back("--raw");
    auto r = reader.run(relay.url(), args);
    EXPECT_EQ(r.err, raw ? want : escaped) << (raw ? "--raw" : "plain");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    // The anchor shows once although the relay sent it twice.
    EXPECT_EQ(r.err.find("**Agents and their tools**", 1), std::string::npos);
  }
}

std::vector<Event> smallSession(const TestUser& host, const TestUser& guest, std::string& naddrOut,
                                const std::string& relay) {
  Event anchor = SignedAs(quorvell::NewSessionEvent("Guarded", "members only", kDate, host.pubkey), host, kStart);
  std::string addr = quorvell::EventAddress(host.pubkey, quorvell::ExtractDTag(anchor));
  Event topic = SignedAs(quorvell::NewTopicEvent(addr, "Inside", "hello", "inside", kDate, guest.pubkey), guest,
                         kStart + 60);
  naddrOut = naddrOf(anchor, relay);
  return {anchor, topic};
}

// Log records start with the local date and time; the rest is exact.
const std::regex kLogPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The small session above as shown: no plan needed for two posts.
std::string smallSessionView(const TestUser& host, const TestUser& guest) {
  std::string rule;
  for (int k = 0; k < 38; k++) rule += "─";
  return "**Guarded** by " + qvtest::Shortened(host.npub) + " at 2026-03-26T10:00:00Z\n  members only\n\n  " + rule +
         "\n  **Inside** by " + qvtest::Shortened(guest.npub) + " at 2026-03-26T10:01:00Z\n    hello\n\n";
}

struct AuthCase {
  const char* name;
  bool refuse;
  std::string log;  // the record after its time, up to the relay URL; "" for none
  std::string err;  // the rest of standard error; "" for the session's view
  int status;
};
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class ReadWithAuth : public qvtest::RealRelayTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(ReadWithAuth, AGuardedRelayIsReadAfterOneAuth) {
  const auto& c = GetParam();
  TestUser host = MakeUser(1), guest = MakeUser(2);
  RealRelay relay(RealRelayOptions{RelayAuth::Read, c.refuse});
  ASSERT_TRUE(relay.ready()) << relay.error();
  std::string naddr;
  qvtest::PublishAll(relay.url(), smallSession(host, guest, naddr, relay.url()));

  auto r = UserShell(guest).run(relay.url(), {"read", "--session", naddr});
  std::string err = r.err;
  if (!c.log.empty()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, kLogPrefix, std::regex_constants::match_continuous)) << err;
    err = err.substr(m.length());
    std::string want = c.log + relay.url() + "\n";
    ASSERT_EQ(err.substr(0, want.size()), want);
    err = err.substr(want.size());
  }
  EXPECT_EQ(err, c.err.empty() ? smallSessionView(host, guest) : c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, c.status);
  ASSERT_TRUE(relay.waitForLine("DISCONNECT"));
  size_t auths = 0;
  for (const auto& l : relay.lines()) auths += l.rfind("IN [\"AUTH\",", 0) == 0;
  EXPECT_EQ(auths, 1u) << "one AUTH, whatever its answer";
}

INSTANTIATE_TEST_SUITE_P(
    , ReadWithAuth,
    ::testing::Values(AuthCase{"Accepted", false, "INFO authenticated with relay url=", "", 0},
                      AuthCase{"Refused", true, "",
                               ErrorReport("fetching session: querying relay: NIP-42 auth: msg: restricted: auth refused"),
                               1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
