// Reads of more posts than one query returns, as a user meets them: the
// binary against the real relay holding thousands of posts, and against a
// scripted relay that caps, repeats itself, or fails part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/user_fixtures.hpp"
#include "nostr/nip19/nip19.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/events.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/tags.hpp"
#include "support/json_doc.hpp"
#include "support/memory_relay.hpp"
#include "support/real_relay.hpp"

namespace {

using nostr::Event;
using nostr::Timestamp;
using quorvell::ZonedTime;
using qvtest::ErrorReport;
using qvtest::MakeUser;
using qvtest::SignedAs;
using qvtest::TestUser;
using qvtest::UserShell;

constexpr Timestamp kDay = 86400;

const std::vector<TestUser>& users() {
  static const std::vector<TestUser> u = {MakeUser(11), MakeUser(12), MakeUser(13), MakeUser(14)};
  return u;
}

std::string addressOf(const Event& ev) { return quorvell::EventAddress(ev.PubKey, quorvell::ExtractDTag(ev)); }

std::string naddrOf(const Event& ev, const std::string& relay) {
  return *nostr::nip19::EncodeEntity(ev.PubKey, 30023, quorvell::ExtractDTag(ev), {relay});
}

// One session: its anchor first, then topics, replies and replies to
// replies, each post titled by a name of its own ("T3", "R3.1", "RR3.1.2")
// that tells its parent. Posts come `perSecond` to a second from `from` on.
struct Session {
  std::vector<Event> posts;
  std::map<std::string, std::string> parentOf;  // title -> parent's title ("" for the anchor)
};

Session makeSession(const ZonedTime& date, Timestamp from, size_t total, size_t topics, size_t perSecond,
                    const std::string& content = "") {
  Session s;
  const auto& u = users();
  size_t n = 0;
  auto at = [&] { return from + static_cast<Timestamp>(n++ / perSecond); };
  auto body = [&](const std::string& title) { return content.empty() ? "text of " + title : content; };
  Event anchor = SignedAs(quorvell::NewSessionEvent("S" + std::to_string(from), "opening", date, u[0].pubkey),
                          u[0], at());
  const std::string root = addressOf(anchor);
  s.parentOf["S" + std::to_string(from)] = "";
  s.posts.push_back(anchor);
  struct Parent {
    Event ev;
    std::string title, slug;
  };
  std::vector<Parent> parents;
  for (size_t t = 0; t < topics && s.posts.size() < total; t++) {
    const TestUser& by = u[1 + t % 3];
    std::string title = "T" + std::to_string(t), slug = "topic-" + std::to_string(t);
    Event ev = SignedAs(quorvell::NewTopicEvent(root, title, body(title), slug, date, by.pubkey), by, at());
    s.parentOf[title] = "S" + std::to_string(from);
    parents.push_back({ev, title, slug});
    s.posts.push_back(ev);
  }
  // Reply i answers the i-th post after the anchor: the topics first, then
  // earlier replies, so the thread grows deeper as it goes.
  for (size_t i = 0; s.posts.size() < total; i++) {
    const Parent p = parents[i];
    const TestUser& by = u[i % 4];
    std::string title = "R" + std::to_string(i);
    Event ev = SignedAs(quorvell::NewReplyEvent(root, addressOf(p.ev), title, body(title), 1, date,
                                                "p" + std::to_string(i), by.pubkey),
                        by, at());
    s.parentOf[title] = p.title;
    parents.push_back({ev, title, "re-p" + std::to_string(i) + "-1"});
    s.posts.push_back(ev);
  }
  return s;
}

// Title -> parent's title as the text view shows it, from the indentation of
// each heading; a title shown twice fails the test.
std::map<std::string, std::string> shownParents(const std::string& text) {
  std::map<std::string, std::string> parents;
  std::vector<std::string> stack;
  static const std::regex heading(R"(^( *)\*\*(.*)\*\* by )");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::smatch m;
    if (!std::regex_search(line, m, heading)) continue;
    size_t depth = m[1].length() / 2;
    if (depth > stack.size()) {
      ADD_FAILURE() << "heading deeper than its parent: " << line;
      continue;
    }
    stack.resize(depth);
    std::string title = m[2];
    EXPECT_TRUE(parents.emplace(title, stack.empty() ? "" : stack.back()).second) << "shown twice: " << title;
    stack.push_back(title);
  }
  return parents;
}

// The same from the JSON document's nested replies.
void collectJSON(simdjson::dom::element post, const std::string& parent, std::map<std::string, std::string>& out) {
  std::string title = qvtest::JStr(post, "title");
  EXPECT_TRUE(out.emplace(title, parent).second) << "shown twice: " << title;
  for (auto child : qvtest::JArr(post, "replies")) collectJSON(child, title, out);
}

using LargeReadsOnRealRelay = qvtest::RealRelayTest;

// A relay holding 40 sessions over 60 days and 2,000 posts, one session of
// 1,200 of them: the newest 500 posts are all that session's, and more than
// a page of them share their seconds.
TEST_F(LargeReadsOnRealRelay, EverySessionAndEveryPostOfOne) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const Timestamp today = nostr::Now() / kDay * kDay;
  std::vector<Event> all;
  std::vector<Event> anchors;
  for (int i = 1; i < 40; i++) {
    Timestamp day = today - (i * 3 / 2) * kDay;
    auto s = makeSession(ZonedTime::UTC(day), day + 3600, 21, 5, 1);
    anchors.push_back(s.posts.front());
    all.insert(all.end(), s.posts.begin(), s.posts.end());
  }
  Session big = makeSession(ZonedTime::UTC(today), nostr::Now() - 1000, 1200, 120, 4);
  anchors.push_back(big.posts.front());
  all.insert(all.end(), big.posts.begin(), big.posts.end());
  ASSERT_EQ(all.size(), 2019u);
  qvtest::PublishAll(relay.url(), all);

  UserShell user(users()[0]);
  auto text = user.run(relay.url(), {"read", "--session", naddrOf(big.posts.front(), relay.url())});
  EXPECT_EQ(text.status, 0) << text.err.substr(0, 500);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(shownParents(text.err), big.parentOf);

  auto json = user.run(relay.url(), {"read", "--output", "json", "--session", naddrOf(big.posts.front(), relay.url())});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  qvtest::JSONDoc doc(json.out, 4096);
  ASSERT_EQ(doc.error, simdjson::SUCCESS);
  std::map<std::string, std::string> fromJSON;
  collectJSON(doc.root, "", fromJSON);
  EXPECT_EQ(fromJSON, big.parentOf);

  auto listed = user.run(relay.url(), {"sessions", "--output", "json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  qvtest::JSONDoc list(listed.out);
  ASSERT_EQ(list.error, simdjson::SUCCESS);
  std::set<std::string> got, want;
  for (auto row : qvtest::JArr(list.root)) got.insert(qvtest::JStr(row, "id"));
  for (const auto& a : anchors) want.insert(a.ID);
  EXPECT_EQ(got, want);
}

// The scripted relay holding these events, capped at `cap` events a query.
struct CappedRelay {
  std::shared_ptr<qvtest::MemoryStore> store = std::make_shared<qvtest::MemoryStore>();
  std::unique_ptr<qvtest::ThreadedRelay> relay;
  explicit CappedRelay(const std::vector<Event>& events, size_t cap = 100) {
    store->events = events;
    store->cap = cap;
    store->challenge = "";
    relay = std::make_unique<qvtest::ThreadedRelay>(qvtest::MemoryScript(store), [s = store] { s->peers.clear(); });
  }
  std::string url() const { return relay->url(); }
};

const ZonedTime kDate = ZonedTime::UTCDate(2026, 3, 26);
constexpr Timestamp kStart = 1774519200;  // 2026-03-26T10:00:00Z

TEST(LargeReadsOnCappedRelay, ShowsEveryPost) {
  Session s = makeSession(kDate, kStart, 250, 20, 3);
  CappedRelay relay(s.posts);
  auto r = UserShell(users()[1]).run(relay.url(), {"read", "--session", naddrOf(s.posts.front(), relay.url())});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
  EXPECT_EQ(shownParents(r.err), s.parentOf);
  // The anchor's query, then pages until one brings nothing new.
  EXPECT_GE(relay.store->reqs, 4);
}

TEST(LargeReadsOnCappedRelay, RepeatedAndForeignEventsAreDropped) {
  Session s = makeSession(kDate, kStart, 150, 10, 2);
  Session other = makeSession(ZonedTime::UTCDate(2026, 3, 27), kStart + 5000, 3, 1, 1);
  CappedRelay relay(s.posts);
  // Every answer also carries another session's posts and this one's
  // newest posts again, which later pages' until leaves out.
  relay.store->alwaysSent = other.posts;
  relay.store->alwaysSent.insert(relay.store->alwaysSent.end(), s.posts.end() - 5, s.posts.end());
  auto r = UserShell(users()[1]).run(relay.url(), {"read", "--session", naddrOf(s.posts.front(), relay.url())});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
  EXPECT_EQ(shownParents(r.err), s.parentOf);
}

TEST(LargeReadsOnCappedRelay, AFullPageWithinOneSecondIsReportedAndPagingGoesOn) {
  // 130 posts a second apart, and 120 topics in one later second: more
  // than the relay's page.
  Session s = makeSession(kDate, kStart, 130, 10, 1);
  const Timestamp crowded = kStart + 1000;
  CappedRelay relay(s.posts);
  for (int n = 0; n < 120; n++) {
    std::string title = "C" + std::to_string(n);
    relay.store->events.push_back(SignedAs(quorvell::NewTopicEvent(addressOf(s.posts.front()), title, "c", "crowd-" +
                                                                   std::to_string(n), kDate, users()[3].pubkey),
                                           users()[3], crowded));
  }
  auto r = UserShell(users()[1]).run(relay.url(), {"read", "--session", naddrOf(s.posts.front(), relay.url())});
  EXPECT_EQ(r.status, 0);
  const std::string warn = "WARN relay returned a full page within one second (2026-03-26T10:16:40Z); posts of "
                           "that second may be missing relay=" + relay.url() + "\n";
  std::regex logLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string err = std::regex_replace(r.err, logLine, "");
  size_t at = err.find(warn);
  ASSERT_NE(at, std::string::npos) << r.err.substr(0, 300);
  EXPECT_EQ(err.find(warn, at + 1), std::string::npos) << "warned twice";
  // Every older post is there, and a page's worth of the crowded second.
  auto shown = shownParents(err.substr(0, at) + err.substr(at + warn.size()));
  for (const auto& [title, parent] : s.parentOf) EXPECT_EQ(shown.count(title), 1u) << title;
  EXPECT_EQ(shown.size(), s.parentOf.size() + 100);
}

TEST(LargeReadsOnCappedRelay, AFailedPageFailsTheRead) {
  Session s = makeSession(kDate, kStart, 250, 20, 1);
  CappedRelay relay(s.posts);
  relay.store->failReq = 4;  // the anchor, two pages, then the third
  auto r = UserShell(users()[1]).run(relay.url(), {"read", "--session", naddrOf(s.posts.front(), relay.url())});
  EXPECT_EQ(r.err, ErrorReport("fetching session events: querying session events: query closed by relay: error: "
                               "database busy"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST(LargeReadsOnCappedRelay, AReplyIsNumberedPastEveryExistingOne) {
  // A topic with 150 direct replies, numbered 1 to 150.
  const auto& u = users();
  Event anchor = SignedAs(quorvell::NewSessionEvent("S", "opening", kDate, u[0].pubkey), u[0], kStart);
  Event topic = SignedAs(quorvell::NewTopicEvent(addressOf(anchor), "Topic", "t", "topic", kDate, u[1].pubkey), u[1],
                         kStart + 1);
  std::vector<Event> events = {anchor, topic};
  for (int k = 1; k <= 150; k++)
    events.push_back(SignedAs(quorvell::NewReplyEvent(addressOf(anchor), addressOf(topic), "Re: Topic", "r", k, kDate,
                                                      "topic", u[2].pubkey),
                              u[2], kStart + 1 + k));
  CappedRelay relay(events);
  auto r = UserShell(u[2]).run(relay.url(), {"reply", "--to", naddrOf(topic, relay.url()), "--content", "next"});
  EXPECT_EQ(r.status, 0) << r.err;
  Event last = relay.store->events.back();
  EXPECT_EQ(last.Content, "next");
  EXPECT_EQ(quorvell::ExtractDTag(last), "quorvell/26-03-26/re-topic-151");
  EXPECT_EQ(relay.store->events.size(), 153u);
}

// Anchors outside the newest posts with the hashtag and outside the date
// range are found by their d tags once the range covers them.
TEST(SessionsOnCappedRelay, AnchorsByDateRange) {
  const Timestamp today = nostr::Now() / kDay * kDay;
  Session recent = makeSession(ZonedTime::UTC(today - 10 * kDay), today - 10 * kDay + 60, 130, 5, 1);
  Session old = makeSession(ZonedTime::UTC(today - 400 * kDay), today - 400 * kDay + 60, 2, 1, 1);
  // The newest 500 posts: replies of a busy session, so the hashtag's page
  // holds no anchor at all.
  Session busy = makeSession(ZonedTime::UTC(today), nostr::Now() - 600, 520, 10, 10);
  std::vector<Event> events = recent.posts;
  events.insert(events.end(), old.posts.begin(), old.posts.end());
  events.insert(events.end(), busy.posts.begin(), busy.posts.end());
  CappedRelay relay(events, 0);
  struct Case {
    std::vector<std::string> flags;
    std::vector<const Event*> listed;
  } cases[] = {
      {{}, {&busy.posts.front(), &recent.posts.front()}},
      {{"--days", "365"}, {&busy.posts.front(), &recent.posts.front()}},
      {{"--days", "5"}, {&busy.posts.front()}},
      {{"--days", "0"}, {&busy.posts.front(), &recent.posts.front(), &old.posts.front()}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sessions", "--output", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = UserShell(users()[1]).run(relay.url(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    qvtest::JSONDoc doc(r.out);
    ASSERT_EQ(doc.error, simdjson::SUCCESS);
    std::vector<std::string> got, want;
    for (auto row : qvtest::JArr(doc.root)) got.push_back(qvtest::JStr(row, "id"));
    for (const auto* ev : c.listed) want.push_back(ev->ID);
    EXPECT_EQ(got, want) << (c.flags.empty() ? "default" : c.flags.back());
  }
}

TEST(SessionsOnCappedRelay, BadDays) {
  CappedRelay relay({});
  for (std::string bad : {"-1", "x", "", "3d", "99999999999999999999"}) {
    auto r = UserShell(users()[1]).run(relay.url(), {"sessions", "--days=" + bad});
    EXPECT_EQ(r.err, ErrorReport("invalid --days \"" + bad + "\": use a whole number of days, 0 or more")) << bad;
    EXPECT_EQ(r.status, 1);
  }
  // Refused before the relay is asked anything.
  EXPECT_EQ(relay.store->reqs, 0);
}

// Titles and contents that try to steer a terminal, each class of control
// once: the text view shows none of them raw, --raw shows them as stored,
// and JSON stays valid and carries them as stored.
TEST(HostileText, NeverReachesTheTerminalRawUnlessAskedFor) {
  const struct {
    const char* name;
    std::string raw, shown;
  } cases[] = {
      {"cursor moves", "\x1b[2A\x1b[2KReply created: naddr1fake", "\\x1b[2A\\x1b[2KReply created: naddr1fake"},
      {"OSC window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"CSI query", "\x1b[6n\x1b[c", "\\x1b[6n\\x1b[c"},
      {"C1 as UTF-8", "\xc2\x9b" "1;31m\xc2\x9d" "0;x", "\\u009b1;31m\\u009d0;x"},
      {"bidi override", "by npub1\u202eevil\u202c", "by npub1<U+202E>evil<U+202C>"},
  };
  const auto& u = users();
  Event anchor = SignedAs(quorvell::NewSessionEvent("Anchor", "opening", kDate, u[0].pubkey), u[0], kStart);
  std::vector<Event> events = {anchor};
  int n = 0;
  for (const auto& c : cases) {
    events.push_back(SignedAs(quorvell::NewTopicEvent(addressOf(anchor), c.raw, "before " + c.raw + " after",
                                                      "topic-" + std::to_string(n), kDate, u[1].pubkey),
                              u[1], kStart + 1 + n));
    n++;
  }
  CappedRelay relay(events, 0);
  UserShell user(u[0]);
  const std::string naddr = naddrOf(anchor, relay.url());
  auto text = user.run(relay.url(), {"read", "--session", naddr});
  auto raw = user.run(relay.url(), {"read", "--raw", "--session", naddr});
  auto json = user.run(relay.url(), {"read", "--output", "json", "--session", naddr});
  ASSERT_EQ(text.status, 0);
  ASSERT_EQ(raw.status, 0);
  ASSERT_EQ(json.status, 0);
  for (unsigned char b : text.err) EXPECT_TRUE(b >= 0x20 || b == '\n') << int(b);
  qvtest::JSONDoc doc(json.out);
  ASSERT_EQ(doc.error, simdjson::SUCCESS);
  auto replies = qvtest::JArr(doc.root, "replies");
  ASSERT_EQ(replies.size(), std::size(cases));
  size_t i = 0;
  for (auto topic : replies) {
    const auto& c = cases[i++];
    SCOPED_TRACE(c.name);
    EXPECT_NE(text.err.find("**" + c.shown + "** by "), std::string::npos);
    EXPECT_NE(text.err.find("before " + c.shown + " after\n"), std::string::npos);
    EXPECT_EQ(text.err.find(c.raw), std::string::npos);
    EXPECT_NE(raw.err.find("**" + c.raw + "** by "), std::string::npos);
    EXPECT_NE(raw.err.find("before " + c.raw + " after\n"), std::string::npos);
    EXPECT_EQ(qvtest::JStr(topic, "title"), c.raw);
    EXPECT_EQ(qvtest::JStr(topic, "content"), "before " + c.raw + " after");
  }
  // The sessions table shows a hostile anchor title escaped too.
  Event loud = SignedAs(quorvell::NewSessionEvent(cases[0].raw, "x", ZonedTime::UTCDate(2026, 3, 27), u[2].pubkey),
                        u[2], kStart + 86400);
  CappedRelay withAnchor({loud}, 0);
  auto listed = user.run(withAnchor.url(), {"sessions", "--days", "0"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.err.find(cases[0].shown), std::string::npos) << listed.err;
  EXPECT_EQ(listed.err.find('\x1b'), std::string::npos);
}

}  // namespace
