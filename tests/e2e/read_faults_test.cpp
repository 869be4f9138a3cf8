// The read command against a scripted relay that misbehaves: each fault ends
// the run with one exact error report, or shows what did arrive.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "e2e/user_fixtures.hpp"
#include "nostr/nip19/nip19.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/events.hpp"
#include "roundtable/naddr.hpp"
#include "support/relay_fixtures.hpp"
#include "roundtable/tags.hpp"

namespace {

namespace asio = boost::asio;
using nostr::Event;
using quorvell::ZonedTime;
using qvtest::ErrorReport;
using qvtest::MakeUser;
using qvtest::SignedAs;
using qvtest::TestUser;
using qvtest::UserShell;

// Runs the read command as a user against a relay that answers each REQ from a script, and
// compares standard error, standard output and exit status exactly. Each FaultCase names a target
// for --session and a list of Answers; answering turns that list into the relay's behaviour, while
// view builds the text expected when the run succeeds. Relay and expectation draw on the same
// signed posts from session(), so times and authors agree. A separate test uses a dead address and
// peels the retry warnings off the output one by one.
const TestUser& alice() {
  static const TestUser u = MakeUser(1);
  return u;
}
const TestUser& bob() {
  static const TestUser u = MakeUser(2);
  return u;
}

// A session of three posts: anchor A, topic T, and R answering T.
struct Fixture {
  Event anchor, topic, reply;
  Fixture() {
    const auto date = ZonedTime::UTCDate(2026, 3, 26);
    anchor = SignedAs(quorvell::NewSessionEvent("Scripted", "opening", date, alice().pubkey), alice(), 1774519200);
    // The address is made from the d tag of the finished anchor, so the anchor has to be built
    // before the topic, and the topic before the reply.
    std::string a = quorvell::EventAddress(alice().pubkey, quorvell::ExtractDTag(anchor));
    // The content has two lines so that indenting is tested on both: T sits at depth 1, so each
    // line shows after four spaces.
    topic = SignedAs(quorvell::NewTopicEvent(a, "Topic", "t1\nt2", "topic", date, bob().pubkey), bob(), 1774519260);
    std::string t = quorvell::EventAddress(bob().pubkey, quorvell::ExtractDTag(topic));
    reply = SignedAs(quorvell::NewReplyEvent(a, t, "Re: Topic", "r", 1, date, "topic", alice().pubkey), alice(),
                     1774519320);
  }
  // Any letter other than A and T yields the reply, so the strings in the cases keep to A, T and
  // R.
  const Event& byLetter(char c) const { return c == 'A' ? anchor : c == 'T' ? topic : reply; }
};

const Fixture& session() {
  static const Fixture f;
  return f;
}

// How the relay answers one REQ: the events named by letter, then its end.
struct Answer {
  std::string events;  // "A", "T", "R" in the order sent
  // Silence sends nothing after the events but keeps the connection open, whereas Drop cuts it.
  enum End { Eose, Closed, Drop, Silence } end;
  std::string reason;  // for Closed
};
Answer eose(std::string events) { return {std::move(events), Answer::Eose, ""}; }
Answer closed(std::string events, std::string reason) { return {std::move(events), Answer::Closed, std::move(reason)}; }
Answer dropped(std::string events) { return {std::move(events), Answer::Drop, ""}; }
Answer silent(std::string events) { return {std::move(events), Answer::Silence, ""}; }

// Answers the n-th REQ of a connection with answers[n]; later ones get EOSE.
qvtest::TestRelay::Script answering(std::vector<Answer> answers) {
  // Copies of the script share this one unchanging list. The pointer belongs to the lambda object
  // and not to the coroutine's frame, so the script must outlive every connection it is serving.
  auto shared = std::make_shared<const std::vector<Answer>>(std::move(answers));
  return [shared](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    // The count is local to one run of the script, so a new connection starts again at answers[0].
    for (size_t n = 0;; n++) {
      // An hour is far longer than the command's 7 s query deadline, so the relay is not the side
      // that gives up first.
      auto req = co_await peer.expect("REQ", std::chrono::hours(1));
      if (!req) co_return;
      // This is the subscription id from the REQ; the events and the closing message must carry it
      // to be matched to the query.
      std::string id = qvtest::Quoted(*req, 1);
      if (n >= shared->size()) {
        co_await peer.send("[\"EOSE\",\"" + id + "\"]");
        continue;
      }
      const Answer& a = (*shared)[n];
      for (char c : a.events) co_await peer.send(qvtest::EventMessage(id, session().byLetter(c)));
      if (a.end == Answer::Eose) co_await peer.send("[\"EOSE\",\"" + id + "\"]");
      if (a.end == Answer::Closed) co_await peer.send("[\"CLOSED\",\"" + id + "\",\"" + a.reason + "\"]");
      // After a drop nothing more can be sent, so the script ends. Silence matches none of these
      // branches and simply goes back to waiting for the next REQ.
      if (a.end == Answer::Drop) {
        peer.drop();
        co_return;
      }
    }
  };
}

std::string naddrOf(const Event& ev, const std::string& relay) {
  return *nostr::nip19::EncodeEntity(ev.PubKey, 30023, quorvell::ExtractDTag(ev), {relay});
}

// The view of the posts named by letter: A at the top, T under it, R under T.
std::string view(const std::string& letters) {
  std::string out;
  for (char c : letters) {
    const Event& ev = session().byLetter(c);
    // The depth follows from the letter alone, so the letters must come in the order the posts are
    // shown, not the order the relay sent them.
    int depth = c == 'A' ? 0 : c == 'T' ? 1 : 2;
    std::string indent(2 * depth, ' ');
    if (depth > 0) {
      out += indent;
      // The rule shrinks as the indent grows, so it always ends at column 40: 2 spaces and 38
      // dashes for T, 4 and 36 for R.
      for (int k = 0; k < 40 - 2 * depth; k++) out += "─";
      out += "\n";
    }
    const TestUser& author = ev.PubKey == alice().pubkey ? alice() : bob();
    out += indent + "**" + quorvell::ExtractTitle(ev) + "** by " + qvtest::Shortened(author.npub) + " at " +
           qvtest::UTCTimeText(ev.CreatedAt) + "\n";
    out += indent + "  " + std::regex_replace(ev.Content, std::regex("\n"), "\n" + indent + "  ") + "\n\n";
  }
  return out;
}

struct FaultCase {
  const char* name;
  std::string target;  // "anchor", "topic", "npub", or the --session text itself
  std::vector<Answer> answers;
  std::string error;   // "{naddr}" stands for the naddr given; "" when the run succeeds
  std::string shown;   // the posts shown on success
};
// GoogleTest finds this by its name and argument type, and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ReadFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReadFaults, EndWithTheirOwnReport) {
  const auto& c = GetParam();
  // The relay has to exist before the naddr is made, because the naddr carries its URL.
  qvtest::ThreadedRelay relay(answering(c.answers));
  std::string naddr = c.target == "anchor"  ? naddrOf(session().anchor, relay.url())
                      : c.target == "topic" ? naddrOf(session().topic, relay.url())
                      : c.target == "npub"  ? bob().npub
                                            : c.target;
  std::vector<std::string> args = {"read"};
  // An empty target leaves the flag out altogether, which is how NoSessionFlag gets its report.
  if (!naddr.empty()) args.insert(args.end(), {"--session", naddr});
  auto r = UserShell(bob()).run(relay.url(), args);
  if (c.error.empty()) {
    // The thread itself is written to standard error, so standard output must stay empty on
    // success as well as on failure.
    EXPECT_EQ(r.err, view(c.shown));
    EXPECT_EQ(r.status, 0);
  } else {
    // The naddr contains the relay's URL and is known only at run time, so it is filled in here.
    // The braces are escaped because they mean repetition in a regex.
    EXPECT_EQ(r.err, ErrorReport(std::regex_replace(c.error, std::regex("\\{naddr\\}"), naddr)));
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(r.out, "");
}

// The first answer serves the lookup of the naddr and the second the query for the session's
// events, hence the many cases that begin with eose("A"). RelayRepeatsItself then sends T, R, A,
// T, R, and each post must still show once. In NotBech32 the 111 is the character code of "o",
// which the bech32 alphabet lacks.
INSTANTIATE_TEST_SUITE_P(
    , ReadFaults,
    ::testing::Values(
        FaultCase{"NoSessionFlag", "", {}, "required flag(s) \"session\" not set", ""},
        FaultCase{"NotBech32", "naddr1notanaddress", {},
                  "fetching session: decoding naddr \"naddr1notanaddress\": invalid character not part of charset: 111",
                  ""},
        FaultCase{"AnNpub", "npub", {},
                  "fetching session: decoded value is not an entity pointer", ""},
        FaultCase{"NotOnTheRelay", "anchor", {eose("")}, "fetching session: event not found for naddr \"{naddr}\"", ""},
        FaultCase{"ATopicsNaddr", "topic", {eose("T"), eose("R")},
                  "assembling thread: no session anchor found (event with no a-tag markers)", ""},
        FaultCase{"AnchorQueryClosed", "anchor", {closed("", "rate-limited: slow down")},
                  "fetching session: querying relay: query closed by relay: rate-limited: slow down", ""},
        FaultCase{"SessionQueryClosed", "anchor", {eose("A"), closed("T", "error: shutting down")},
                  "fetching session events: querying session events: query closed by relay: error: shutting down", ""},
        FaultCase{"DroppedMidQuery", "anchor", {eose("A"), dropped("T")},
                  "fetching session events: querying session events: query cut short: failed to get reader: End of file", ""},
        FaultCase{"AnchorOnly", "anchor", {eose("A"), eose("")}, "", "A"},
        FaultCase{"RelayRepeatsItself", "anchor", {eose("A"), eose("TRATR")}, "", "ATR"},
        // The query's deadline (7 s) ends a relay that never marks the end
        // of stored events, and what arrived is shown.
        FaultCase{"NoEndOfStoredEvents", "anchor", {eose("A"), silent("RT")}, "", "ATR"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadRelayDown, FailsAfterThreeAttemptsWithAWarningEach) {
  const std::string url = qvtest::DeadRelayURL();
  auto r = UserShell(bob()).run(url, {"read", "--session", naddrOf(session().anchor, url)});
  const std::string refused = "error opening websocket to '" + url + "': failed to WebSocket dial: dial tcp " +
                              url.substr(5) + ": Connection refused";
  const std::regex logTime(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string err = r.err;
  for (int i = 0; i < 3; i++) {
    std::smatch m;
    // match_continuous pins the match to the start of what is left, so any text between two
    // warnings fails the test.
    ASSERT_TRUE(std::regex_search(err, m, logTime, std::regex_constants::match_continuous)) << r.err;
    // The length is read before err is replaced, since m holds iterators into the old string.
    err = err.substr(m.length());
    std::string warning = "WARN relay connection failed, retrying relay=" + url + " error=\"" + refused + "\"\n";
    ASSERT_EQ(err.substr(0, warning.size()), warning) << "warning " << i;
    err = err.substr(warning.size());
  }
  // With three warnings removed, only the report may remain; a fourth attempt's warning would show
  // up here.
  EXPECT_EQ(err, ErrorReport("connecting to relay " + url + ": connecting to " + url + ": failed after 3 attempts: " +
                             refused));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
