// The publishing commands end to end: the built program writes sessions,
// topics and replies to a real relay, and the relay's copy of each post is
// checked field by field.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "publishing_fixture.hpp"

namespace {

using pubtest::Address;
using pubtest::Author;
using pubtest::Guest;
using pubtest::Hashtags;
using pubtest::Host;
using pubtest::OtherHost;
using pubtest::PrintedNaddr;
using pubtest::PublishingTest;

using PublishingE2E = PublishingTest;

// The first list is taken by value, so callers can pass a temporary or keep their own list
// unchanged. The second list goes behind it in order, which matters because expectStored compares
// tags as an ordered list: {d, title} joined with the day's hashtags gives d, title, then the
// hashtags.
nostr::Tags concat(nostr::Tags a, const nostr::Tags& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The post a command announced, as the relay holds it: its address, its
// fields, its tags in order (published_at agreeing with created_at), a
// created_at of the moment of the run and a valid signature.
void expectStored(const std::string& url, const std::string& naddr, const Author& by, const std::string& dtag,
                  const nostr::Tags& tagsBeforePublishedAt, const std::string& content, nostr::Timestamp before,
                  nostr::Timestamp after, const std::string& what) {
  // The checks below are shared by every step, so the trace is what ties a failure to the run that
  // caused it.
  SCOPED_TRACE(what);
  // The whole pointer is compared, relay list included, so an naddr that names the right post but
  // carries no hint, or a different one, fails here.
  EXPECT_EQ(pubtest::Pointer(naddr), (nostr::nip19::EntityPointer{by.pubkey, 30023, dtag, {url}}))
      << "the printed naddr names the new post, with the relay as its hint";
  // The lookup uses the expected author and d tag, not the printed naddr, so a wrong announcement
  // and a wrong post show up separately. The ASSERT leaves only this helper, before the empty
  // result could be dereferenced; the calling test goes on.
  auto stored = pubtest::StoredAt(url, by, dtag);
  ASSERT_TRUE(stored.has_value()) << "the relay holds " << dtag;
  EXPECT_EQ(stored->Kind, 30023);
  EXPECT_EQ(stored->PubKey, by.pubkey);
  EXPECT_EQ(stored->Content, content);
  // Both bounds are inclusive because Nostr timestamps are whole seconds: a run that starts and
  // ends within one second has before, created_at and after all equal.
  EXPECT_GE(stored->CreatedAt, before);
  EXPECT_LE(stored->CreatedAt, after);
  // The publishing moment cannot be known in advance, so the expected published_at is built from
  // the stored created_at. It is appended last, and since vectors compare by position, a
  // published_at anywhere else in the list fails.
  nostr::Tags want = tagsBeforePublishedAt;
  want.push_back({"published_at", std::to_string(stored->CreatedAt)});
  EXPECT_EQ(stored->Tags, want);
  // The ID is computed again from the stored fields, so one that does not belong to this content
  // is caught even if everything above matched.
  EXPECT_EQ(stored->ID, stored->GetID());
  // The check can itself fail without giving an answer; has_value is tested first so that this
  // counts as a failed expectation.
  auto valid = stored->CheckSignature();
  EXPECT_TRUE(valid.has_value() && *valid) << "signature";
}

// One step of a conversation: who runs which command; "@name" in the
// arguments stands for the naddr printed by the step of that name.
struct Step {
  // Doubles as the trace label and, with "@" in front, as the key under which later steps find
  // this post.
  std::string name;
  // Not owned: it points at the object that Host(), Guest() or OtherHost() returns by reference.
  const Author* by;
  std::vector<std::string> args;
  std::string printed;  // "Topic created: "
  // Expected in the printed naddr and also used to look the post up on the relay.
  std::string dtag;
  nostr::Tags tags;  // all but published_at
  std::string content;
};

// The steps share one relay and build on each other, so their order is part of the test: a step
// can refer only to posts made before it, and reply numbers depend on the replies already there.
TEST_F(PublishingE2E, ASessionWithTopicsAndRepliesLandsOnTheRelayAsWritten) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  const std::string url = relay.url();
  const std::string day = "26-03-26";
  const auto tagsOf = Hashtags(day);
  // An address follows from author and d tag alone, so the expected "a" tags can be written down
  // before any of these posts exists.
  const std::string anchor = Address(Host(), "quorvell/26-03-26/opening-remarks");
  const std::string topic = Address(Guest(), "quorvell/26-03-26/agent-ethics");
  const std::string reply1 = Address(Guest(), "quorvell/26-03-26/re-agent-ethics-1");

  // A topic from another client, without a title.
  const std::string untitledD = "quorvell/26-03-26/untitled-topic";
  auto untitled = pubtest::Post(OtherHost(),
                                concat(nostr::Tags{{"d", untitledD}, {"a", anchor, "", "root"}}, tagsOf), "no title");
  // Seeded before the EVENT count is taken below, so it does not count as a command's event,
  // though it does count among the stored posts.
  pubtest::Seed(url, {untitled});

  // Replies 1 to 3 to the topic come from three different authors, so the number must count
  // replies across keys. The nested reply starts its own count: the parent slug re-agent-ethics-1
  // gains "re-" in front and "-1" behind, giving re-re-agent-ethics-1-1. A derived slug turns
  // "Agent Ethics?" into agent-ethics, while "My Slug" given by --slug is kept as typed.
  std::vector<Step> steps = {
      {"anchor", &Host(),
       {"start", "--title", "Agents and ethics", "--content", "Opening words.", "--date", "2026-03-26"},
       "Session created: ",
       "quorvell/26-03-26/opening-remarks",
       concat(nostr::Tags{{"d", "quorvell/26-03-26/opening-remarks"}, {"title", "Agents and ethics"}}, tagsOf),
       "Opening words."},
      {"topic", &Guest(),
       {"topic", "--session", "@anchor", "--title", "Agent Ethics?", "--content", "What do we owe?"},
       "Topic created: ",
       "quorvell/26-03-26/agent-ethics",
       concat(nostr::Tags{{"d", "quorvell/26-03-26/agent-ethics"}, {"title", "Agent Ethics?"}, {"a", anchor, "", "root"}},
              tagsOf),
       "What do we owe?"},
      {"slugged", &Guest(),
       {"topic", "--session", "@anchor", "--title", "Anything", "--slug", "My Slug", "--content", "By hand."},
       "Topic created: ",
       "quorvell/26-03-26/My Slug",
       concat(nostr::Tags{{"d", "quorvell/26-03-26/My Slug"}, {"title", "Anything"}, {"a", anchor, "", "root"}}, tagsOf),
       "By hand."},
      {"reply1", &Guest(),
       {"reply", "--to", "@topic", "--content", "First answer."},
       "Reply created: ",
       "quorvell/26-03-26/re-agent-ethics-1",
       concat(nostr::Tags{{"d", "quorvell/26-03-26/re-agent-ethics-1"},
                          {"title", "Re: Agent Ethics?"},
                          {"a", anchor, "", "root"},
                          {"a", topic, "", "reply"}},
              tagsOf),
       "First answer."},
      {"reply2", &Host(),
       {"reply", "--to", "@topic", "--title", "Second thoughts", "--content", "Another answer."},
       "Reply created: ",
       "quorvell/26-03-26/re-agent-ethics-2",
       concat(nostr::Tags{{"d", "quorvell/26-03-26/re-agent-ethics-2"},
                          {"title", "Second thoughts"},
                          {"a", anchor, "", "root"},
                          {"a", topic, "", "reply"}},
              tagsOf),
       "Another answer."},
      // Two direct replies already: this one is number 3.
      {"reply3", &OtherHost(),
       {"reply", "--to", "@topic", "--content", "Third."},
       "Reply created: ",
       "quorvell/26-03-26/re-agent-ethics-3",
       concat(nostr::Tags{{"d", "quorvell/26-03-26/re-agent-ethics-3"},
                          {"title", "Re: Agent Ethics?"},
                          {"a", anchor, "", "root"},
                          {"a", topic, "", "reply"}},
              tagsOf),
       "Third."},
      // A reply to a reply: the root is the session the parent names.
      {"nested", &Host(),
       {"reply", "--to", "@reply1", "--content", "Deeper."},
       "Reply created: ",
       "quorvell/26-03-26/re-re-agent-ethics-1-1",
       concat(nostr::Tags{{"d", "quorvell/26-03-26/re-re-agent-ethics-1-1"},
                          {"title", "Re: Re: Agent Ethics?"},
                          {"a", anchor, "", "root"},
                          {"a", reply1, "", "reply"}},
              tagsOf),
       "Deeper."},
      // A reply to the anchor: the anchor is both root and parent.
      {"toAnchor", &Guest(),
       {"reply", "--to", "@anchor", "--content", "Welcome."},
       "Reply created: ",
       "quorvell/26-03-26/re-opening-remarks-1",
       concat(nostr::Tags{{"d", "quorvell/26-03-26/re-opening-remarks-1"},
                          {"title", "Re: Agents and ethics"},
                          {"a", anchor, "", "root"},
                          {"a", anchor, "", "reply"}},
              tagsOf),
       "Welcome."},
      // A target without a title lends its slug.
      {"toUntitled", &Guest(),
       {"reply", "--to", "@untitled", "--content", "Noted."},
       "Reply created: ",
       "quorvell/26-03-26/re-untitled-topic-1",
       concat(nostr::Tags{{"d", "quorvell/26-03-26/re-untitled-topic-1"},
                          {"title", "Re: untitled-topic"},
                          {"a", anchor, "", "root"},
                          {"a", Address(OtherHost(), untitledD), "", "reply"}},
              tagsOf),
       "Noted."},
  };

  std::map<std::string, std::string> naddrs;
  // No step prints this naddr, so it is entered by hand. It has an empty relay list, unlike the
  // printed ones, which carry the relay's url.
  naddrs["@untitled"] = *nostr::nip19::EncodeEntity(OtherHost().pubkey, 30023, untitledD, {});
  size_t eventsBefore = pubtest::EventsSent(relay).size();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> args = s.args;
    // Only an argument that equals a key as a whole is replaced, in the copy made above. A name
    // not yet in the map would reach the command as literal text.
    for (auto& a : args)
      if (naddrs.count(a)) a = naddrs[a];
    // Taken directly around the run, to keep the window that created_at must fall into as narrow
    // as possible.
    auto before = nostr::Now();
    auto r = runAs(*s.by, url, args);
    auto after = nostr::Now();
    EXPECT_EQ(r.status, 0) << r.err;
    // The announcement is expected on standard error; standard output stays empty even on success.
    EXPECT_EQ(r.out, "");
    std::string naddr = PrintedNaddr(r.err, s.printed);
    // Fatal, because later steps need this naddr as their session or target.
    ASSERT_NE(naddr, "") << "stderr: " << r.err;
    naddrs["@" + s.name] = naddr;
    expectStored(url, naddr, *s.by, s.dtag, s.tags, s.content, before, after, s.name);
  }
  // Counting what was sent, not what is stored, also catches a command that publishes the same
  // post twice.
  EXPECT_EQ(pubtest::EventsSent(relay).size() - eventsBefore, steps.size()) << "one EVENT per command";
  // A relay keeps one post of this kind per author and d tag, so two steps sharing an address
  // would leave fewer. Nine steps and the seeded untitled topic make 10.
  EXPECT_EQ(pubtest::Stored(url).size(), steps.size() + 1) << "nothing replaced";
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_TRUE(relay.waitForLine([](const std::string& l) { return l == "DISCONNECT 1000"; }))
      << "the program closes its connection normally";
}

// Without --date the session is today's, by the UTC calendar.
TEST_F(PublishingE2E, StartWithoutDateOpensTodaysSession) {
  qvtest::RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  // The day is read on both sides of the run. If it begins at 23:59:59 on 26-03-26 and ends on
  // 26-03-27, either day is accepted, depending on which one the naddr carries.
  std::string dayBefore = pubtest::TodayUTC();
  auto before = nostr::Now();
  auto r = runAs(Host(), relay.url(), {"start", "--title", "Today", "--content", "Now."});
  auto after = nostr::Now();
  std::string dayAfter = pubtest::TodayUTC();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string naddr = PrintedNaddr(r.err, "Session created: ");
  ASSERT_NE(naddr, "") << r.err;
  // The run may straddle midnight UTC.
  std::string day = pubtest::Pointer(naddr).Identifier == "quorvell/" + dayAfter + "/opening-remarks" ? dayAfter
                                                                                                      : dayBefore;
  // If the naddr matches neither day, dayBefore is used and the pointer comparison in expectStored
  // fails.
  std::string dtag = "quorvell/" + day + "/opening-remarks";
  // The hashtags are built from the same day as the d tag, so a post that mixes the two days
  // fails.
  expectStored(relay.url(), naddr, Host(), dtag,
               concat(nostr::Tags{{"d", dtag}, {"title", "Today"}}, Hashtags(day)), "Now.", before, after, "today");
}

// What a user reads in each command's help, up to the global flags.
TEST(PublishingHelp, CommandsShowTheirTextsAndFlags) {
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {
      {"start",
       "Create a session anchor event (kind 30023) on the relay.\n\n"
       "Usage:\n  quorvell start [flags]\n\n"
       "Flags:\n"
       "      --content string   session content (inline markdown)\n"
       "      --date string      session date (YYYY-MM-DD, defaults to today)\n"
       "      --file string      path to markdown file for content\n"
       "  -h, --help             help for start\n"
       "      --title string     session title (required)\n\n"},
      {"topic",
       "Create a topic event (kind 30023) threaded to a session anchor.\n\n"
       "Usage:\n  quorvell topic [flags]\n\n"
       "Flags:\n"
       "      --content string   topic content (inline markdown)\n"
       "      --file string      path to markdown file for content\n"
       "  -h, --help             help for topic\n"
       "      --session string   naddr of the session anchor (required)\n"
       "      --slug string      URL slug (derived from title if omitted)\n"
       "      --title string     topic title (required)\n\n"},
      {"reply",
       "Create a reply event (kind 30023) threaded to a parent post.\n\n"
       "Usage:\n  quorvell reply [flags]\n\n"
       "Flags:\n"
       "      --content string   reply content (inline markdown)\n"
       "      --file string      path to markdown file for content\n"
       "  -h, --help             help for reply\n"
       "      --title string     reply title (defaults to 'Re: <parent title>')\n"
       "      --to string        naddr of the target topic/reply (required)\n\n"},
  };
  // This is a plain TEST without the publishing fixture, so it makes its own home folder, which
  // has to outlive the runs below.
  qvtest::TempDir tmp;
  qvtest::RunOptions o;
  o.env = {{"HOME", tmp.path()}, {"PATH", "/usr/bin:/bin"}};
  for (const auto& c : cases) {
    // None of the required flags is given: asking for help must succeed without them, and must
    // print to standard output.
    auto r = qvtest::Run({c.command, "--help"}, o);
    EXPECT_EQ(r.status, 0) << c.command;
    EXPECT_EQ(r.err, "") << c.command;
    // substr cuts at the end of the output, so a help text that is too short gives a readable
    // mismatch.
    EXPECT_EQ(r.out.substr(0, c.want.size()), c.want);
    // The global flags must begin exactly where the expected text ends: an additional flag or line
    // in between moves them, and a missing heading gives npos, so both fail.
    EXPECT_EQ(r.out.find("Global Flags:\n"), c.want.size()) << r.out;
  }
}

}  // namespace
