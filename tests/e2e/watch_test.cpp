// `quorvell watch` as a user runs it: the built binary in the background with
// its own HOME, key file and relay, while the test puts posts into the
// session and ends the watch with signals. The real relay shows the main
// paths; the scripted relay (on a thread of its own) the faults and the
// exact order of the NIP-42 steps.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hex.hpp"
#include "nostr/event/event.hpp"
#include "nostr/nip19/bech32.hpp"
#include "nostr/nip19/nip19.hpp"
#include "nostr/relay/relay.hpp"
#include "support/async_test.hpp"
#include "support/child.hpp"
#include "support/real_relay.hpp"
#include "support/relay_fixtures.hpp"
#include "support/run.hpp"
#include "support/test_relay.hpp"
#include "nostr/event/keys.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qvtest::Child;
using qvtest::RealRelay;
using qvtest::RealRelayOptions;
using qvtest::RelayAuth;

// Bounds on waiting for a line or an exit; a healthy run takes far less.
constexpr auto kLineBound = 10s;
constexpr auto kExitBound = 10s;

constexpr std::string_view kHostSecret = qvtest::kTestSecret;
constexpr std::string_view kPosterSecret = "0000000000000000000000000000000000000000000000000000000000000007";
constexpr std::string_view kWatcherSecret = "0000000000000000000000000000000000000000000000000000000000000005";

std::string PubKey(std::string_view secret) { return *nostr::GetPublicKey(secret); }

std::string Nsec(std::string_view secret) {
  auto bytes = base::HexDecode(secret);
  return nostr::bech32::EncodeBytes("nsec", *bytes);
}

// First 12 characters, "…", last 4.
std::string Shortened(const std::string& s) { return s.substr(0, 12) + "\u2026" + s.substr(s.size() - 4); }

struct SessionRef {
  std::string address;  // 30023:<hex>:<d>
  std::string naddr;
};

SessionRef Session(const std::string& dtag, const std::string& relayURL) {
  std::string pk = PubKey(kHostSecret);
  std::vector<std::string> relays{relayURL};
  return {"30023:" + pk + ":" + dtag, *nostr::nip19::EncodeEntity(pk, 30023, dtag, relays)};
}

// A post naming the session as its root; no title tag when title is empty.
nostr::Event Post(const std::string& sessionAddress, const std::string& title, std::string content,
                  nostr::Timestamp createdAt, std::string_view secret = kPosterSecret) {
  nostr::Event ev;
  ev.Kind = 30023;
  ev.CreatedAt = createdAt;
  ev.Content = std::move(content);
  ev.Tags.push_back({"d", "quorvell/26-03-26/" + (title.empty() ? std::string("untitled") : title)});
  if (!title.empty()) ev.Tags.push_back({"title", title});
  ev.Tags.push_back({"a", sessionAddress, "", "root"});
  ev.Tags.push_back({"t", "mirrowen"});
  EXPECT_TRUE(ev.Sign(secret));
  return ev;
}

// "[HH:MM:SS] <author> — <title>" in UTC, the heading of a notice.
std::string Heading(const nostr::Event& ev, const std::string& shownTitle) {
  std::time_t t = ev.CreatedAt;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &utc);
  return std::string("[") + clock + "] " + Shortened(*nostr::nip19::EncodePublicKey(ev.PubKey)) + " \u2014 " +
         shownTitle;
}

// The notice and the empty line after it.
std::string Notice(const nostr::Event& ev, const std::string& shownTitle, const std::string& shownContent) {
  return Heading(ev, shownTitle) + "\n" + shownContent + "\n\n";
}

std::string Header(const SessionRef& s) { return "Watching session " + Shortened(s.naddr) + "\nPress Ctrl+C to stop.\n"; }

std::string Twice(const std::string& msg) { return "Error: " + msg + "\nError: " + msg + "\n"; }

// Log lines begin with the local date and time; they become "<time> ".
std::string Untimed(const std::string& err) {
  static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(err, stamp, "$1<time> ");
}

std::string WatchingLine(const SessionRef& s) { return "<time> INFO watching for new posts session=" + s.address + "\n"; }
std::string AuthLine(const std::string& url) { return "<time> INFO authenticated with relay url=" + url + "\n"; }

bool IsWatchingLine(const std::string& l) { return l.find(" INFO watching for new posts ") != std::string::npos; }

// The watcher: its own HOME, key file and relay; times of day in UTC.
struct Watcher {
  qvtest::TempDir tmp;
  std::string keyFile = tmp.write("key", Nsec(kWatcherSecret) + "\n", 0600);

  std::unique_ptr<Child> start(const std::string& relayURL, const std::string& session) {
    qvtest::RunOptions o;
    o.cwd = tmp.mkdir("cwd");
    o.env = {{"HOME", tmp.mkdir("home")}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
    auto c = std::make_unique<Child>(
        std::vector<std::string>{"watch", "--session", session, "--relay", relayURL, "--nsec-file", keyFile}, o);
    EXPECT_TRUE(c->started()) << c->error();
    return c;
  }
};

void ExpectExit(Child& c, int status, const std::string& err) {
  auto e = c.wait(kExitBound);
  EXPECT_FALSE(e.timedOut) << "the process did not end; it printed:\n" << e.err;
  EXPECT_EQ(e.status, status);
  EXPECT_EQ(Untimed(e.err), err);
  EXPECT_EQ(e.out, "");
}

// Publishes over a connection of the test's own, each event once the one
// before it was accepted.
void Publish(const std::string& url, const std::vector<nostr::Event>& events) {
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto [r, err] = co_await nostr::RelayConnect(base::Context(), url, qvtest::RoomyOptions());
    CO_ASSERT_TRUE(err.has_value());
    for (const auto& ev : events) {
      auto res = co_await r->Publish(base::Context(), ev);
      EXPECT_TRUE(res) << ev.Content.substr(0, 20) << ": " << (res ? "" : res.error().message());
    }
    co_await r->Close();
  });
}

bool RelaySaw(const RealRelay& relay, const std::string& start, const std::string& part = "") {
  return relay.waitForLine(
      [&](const std::string& l) { return l.rfind(start, 0) == 0 && l.find(part) != std::string::npos; }, kLineBound);
}

// The subscription id of the first REQ the relay saw.
std::string ReqID(const RealRelay& relay) {
  for (const auto& l : relay.lines())
    if (l.rfind("IN [\"REQ\",", 0) == 0) return qvtest::Quoted(l, 1);
  return "";
}

using WatchCommand = qvtest::RealRelayTest;

TEST_F(WatchCommand, ShowsEachNewPostOfTheSessionInOrder) {
  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", relay.url());
  auto other = Session("quorvell/26-03-26/another-session", relay.url());
  nostr::Timestamp now = nostr::Now();
  Publish(relay.url(), {Post(session.address, "Said a minute ago", "old", now - 60)});

  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  ASSERT_TRUE(RelaySaw(relay, "IN [\"REQ\","));

  now = nostr::Now();
  std::string longContent = std::string(199, 'a') + "\u00e9 and what follows";
  auto first = Post(session.address, "First topic", "Line one\nLine two", now);
  auto elsewhere = Post(other.address, "Elsewhere", "not for this session", now);
  auto untitled = Post(session.address, "", "no title here", now);
  auto longPost = Post(session.address, "Long reply", longContent, now, kHostSecret);
  auto last = Post(session.address, "Last word", "done", now);
  Publish(relay.url(), {first, elsewhere, untitled, longPost, last});
  ASSERT_TRUE(watch->readLineUntil(Heading(last, "Last word"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);

  ExpectExit(*watch, 0,
             Header(session) + WatchingLine(session) + Notice(first, "First topic", "Line one\nLine two") +
                 Notice(untitled, "(untitled)", "no title here") +
                 Notice(longPost, "Long reply", std::string(199, 'a') + "\u2026") + Notice(last, "Last word", "done"));
  EXPECT_TRUE(RelaySaw(relay, "IN [\"REQ\",", "\"#a\":[\"" + session.address + "\"]"));
  EXPECT_TRUE(RelaySaw(relay, "IN [\"CLOSE\",\"" + ReqID(relay) + "\"]"));
  EXPECT_TRUE(RelaySaw(relay, "DISCONNECT 1000"));
}

struct SignalCase {
  const char* name;
  std::vector<int> signals;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class WatchSignals : public qvtest::RealRelayTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(WatchSignals, EndTheWatchCleanly) {
  RealRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", relay.url());
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  for (int sig : GetParam().signals) watch->sendSignal(sig);

  ExpectExit(*watch, 0, Header(session) + WatchingLine(session));
  ASSERT_TRUE(RelaySaw(relay, "IN [\"REQ\","));
  EXPECT_TRUE(RelaySaw(relay, "IN [\"CLOSE\",\"" + ReqID(relay) + "\"]")) << "the subscription is ended first";
  EXPECT_TRUE(RelaySaw(relay, "DISCONNECT 1000")) << "then the connection, normally";
}

INSTANTIATE_TEST_SUITE_P(WatchCommand, WatchSignals,
                         ::testing::Values(SignalCase{"SIGTERM", {SIGTERM}},
                                           SignalCase{"SIGINT then SIGTERM", {SIGINT, SIGTERM}}),
                         [](const auto& info) { return std::string(info.param.signals.size() > 1 ? "Two" : "Term"); });

struct AuthCase {
  const char* name;
  RelayAuth auth;
  bool authenticates;
};
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class WatchAuth : public qvtest::RealRelayTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(WatchAuth, AuthenticatesOnlyWhenAsked) {
  const auto& c = GetParam();
  RealRelayOptions opts;
  opts.auth = c.auth;
  RealRelay relay(opts);
  ASSERT_TRUE(relay.ready()) << relay.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", relay.url());
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  ASSERT_TRUE(RelaySaw(relay, "IN [\"REQ\","));
  auto post = Post(session.address, "Hello", "world", nostr::Now());
  Publish(relay.url(), {post});
  ASSERT_TRUE(watch->readLineUntil(Heading(post, "Hello"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);

  ExpectExit(*watch, 0,
             Header(session) + (c.authenticates ? AuthLine(relay.url()) : "") + WatchingLine(session) +
                 Notice(post, "Hello", "world"));
  bool sawAuth = false;
  for (const auto& l : relay.lines()) sawAuth = sawAuth || l.rfind("IN [\"AUTH\",", 0) == 0;
  EXPECT_EQ(sawAuth, c.authenticates);
}

INSTANTIATE_TEST_SUITE_P(WatchCommand, WatchAuth,
                         ::testing::Values(AuthCase{"without NIP-42", RelayAuth::None, false},
                                           AuthCase{"challenge on connect", RelayAuth::Connect, true},
                                           AuthCase{"reads guarded", RelayAuth::Read, true}),
                         [](const auto& info) {
                           switch (info.param.auth) {
                             case RelayAuth::None: return std::string("NoAuth");
                             case RelayAuth::Connect: return std::string("OnConnect");
                             default: return std::string("GuardedReads");
                           }
                         });

TEST_F(WatchCommand, RefusedAuthenticationEndsIt) {
  RealRelayOptions opts;
  opts.auth = RelayAuth::Connect;
  opts.refuseAuth = true;
  RealRelay relay(opts);
  ASSERT_TRUE(relay.ready()) << relay.error();
  auto session = Session("quorvell/26-03-26/opening-remarks", relay.url());
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ExpectExit(*watch, 1,
             Header(session) + Twice("authenticating with relay: NIP-42 auth: msg: restricted: auth refused"));
  for (const auto& l : relay.lines()) EXPECT_NE(l.rfind("IN [\"REQ\",", 0), 0u) << "never subscribes: " << l;
}

// Errors found before any connection: the relay named does not exist.
TEST(WatchCommandErrors, BadSessionOrKey) {
  std::string nowhere = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
  std::string npub = *nostr::nip19::EncodePublicKey(PubKey(kHostSecret));
  qvtest::TempDir tmp;
  std::string keyFile = tmp.write("key", Nsec(kWatcherSecret) + "\n", 0600);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"an npub", {"watch", "--session", npub, "--nsec-file", keyFile},
       Twice("session naddr does not decode to an entity pointer")},
      {"not NIP-19", {"watch", "--session", "naddr1garbled", "--nsec-file", keyFile},
       Twice("decoding session naddr: invalid character not part of charset: 98")},
      {"no key file, however bad the session", {"watch", "--session", "naddr1garbled"},
       Twice("--nsec-file is required")},
      {"no session", {"watch", "--nsec-file", keyFile}, Twice("required flag(s) \"session\" not set")},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back("--relay");
    args.push_back(nowhere);
    qvtest::RunOptions o;
    o.cwd = tmp.mkdir("cwd");
    o.env = {{"HOME", tmp.mkdir("home")}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
    auto r = qvtest::Run(args, o);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(WatchCommandErrors, SignalWhileTheRelayIsUnreachable) {
  std::string nowhere = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
  auto session = Session("quorvell/26-03-26/opening-remarks", nowhere);
  Watcher w;
  auto watch = w.start(nowhere, session.naddr);
  auto warned = watch->readLineUntil(
      [](const std::string& l) { return l.find(" WARN relay connection failed, retrying ") != std::string::npos; },
      kLineBound);
  ASSERT_TRUE(warned) << watch->err();
  watch->sendSignal(SIGINT);
  ExpectExit(*watch, 1,
             Untimed(*warned) + "\n" +
                 Twice("connecting to relay " + nowhere + ": connecting to " + nowhere +
                       ": retry cancelled during backoff: context canceled"));
}

// ---- The scripted relay

// What a scripted relay saw, in order, for the test thread to wait on.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  bool waitFor(const std::string& prefix) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kLineBound, [&] {
      for (const auto& e : entries_)
        if (e.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// The scripted test relay served from a thread of its own while the watcher
// runs as a child process.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(qvtest::TestRelay::Script script) : relay_(io_.get_executor(), std::move(script)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedRelay() {
    asio::post(io_, [this] {
      relay_.stop();
      io_.stop();
    });
    thread_.join();
  }
  std::string url() const { return url_; }
  // Runs f on the relay's thread.
  void post(std::function<void()> f) { asio::post(io_, std::move(f)); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  qvtest::TestRelay relay_;
  std::string url_ = relay_.url();
  std::thread thread_;
};

// The number after "since": in a REQ.
std::string SinceOf(const std::string& req) {
  auto at = req.find("\"since\":");
  if (at == std::string::npos) return "";
  at += 8;
  return req.substr(at, req.find_first_not_of("0123456789", at) - at);
}

// The id of the event inside an AUTH message.
std::string AuthEventID(const std::string& auth) {
  auto at = auth.find("\"id\":\"");
  return at == std::string::npos ? "" : auth.substr(at + 6, 64);
}

std::string OK(const std::string& id) { return "[\"OK\",\"" + id + "\",true,\"\"]"; }

// Waits, on the relay's thread, until the wall clock has moved on to the
// second after `second`.
asio::awaitable<void> PastSecond(nostr::Timestamp second) {
  while (nostr::Now() <= second) {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

struct ClosedCase {
  const char* name;
  bool eventFirst;  // an event right before the CLOSED
};
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class WatchClosedByRelay : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(WatchClosedByRelay, ReportsTheRelaysReason) {
  const bool eventFirst = GetParam().eventFirst;
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  auto post = Post(session.address, "Late", "just in", nostr::Now());
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    std::string id = qvtest::Quoted(*req, 1);
    co_await peer.send("[\"EOSE\",\"" + id + "\"]");
    if (eventFirst) co_await peer.send(qvtest::EventMessage(id, post));
    co_await peer.send("[\"CLOSED\",\"" + id + "\",\"error: shutting down\"]");
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  auto e = watch->wait(kExitBound);
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.status, 1);
  // The event may be taken before the CLOSED or dropped with the subscription.
  std::string err = Untimed(e.err);
  std::string notice = Notice(post, "Late", "just in");
  if (auto at = err.find(notice); eventFirst && at != std::string::npos) err.erase(at, notice.size());
  EXPECT_EQ(err, Header(session) + WatchingLine(session) + Twice("subscription closed by relay: error: shutting down"));
}

INSTANTIATE_TEST_SUITE_P(WatchCommand, WatchClosedByRelay,
                         ::testing::Values(ClosedCase{"while idle", false}, ClosedCase{"right after an event", true}),
                         [](const auto& info) { return std::string(info.param.eventFirst ? "AfterEvent" : "Idle"); });

TEST(WatchCommandScripted, DroppedConnectionEndsIt) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  ScriptedRelay relay([](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    co_await peer.send("[\"EOSE\",\"" + qvtest::Quoted(*req, 1) + "\"]");
    peer.drop();
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ExpectExit(*watch, 1, Header(session) + WatchingLine(session) + Twice("subscription closed"));
}

// A relay that guards reads without a challenge on connect: the REQ is
// closed "auth-required:", the watcher authenticates once and subscribes
// again from the same second.
TEST(WatchCommandScripted, AuthenticatesWhenTheSubscriptionAsksForIt) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  auto post = Post(session.address, "After auth", "visible", nostr::Now());
  Journal journal;
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    auto first = co_await peer.recv(qvtest::Millis(10000));
    if (!first) co_return;
    journal.add(*first);
    std::string id = qvtest::Quoted(*first, 1);
    co_await peer.send("[\"AUTH\",\"challenge-1\"]");
    co_await peer.send("[\"CLOSED\",\"" + id + "\",\"auth-required: sign in to read\"]");
    auto auth = co_await peer.recv(qvtest::Millis(10000));
    if (!auth) co_return;
    journal.add(*auth);
    co_await peer.send(OK(AuthEventID(*auth)));
    auto second = co_await peer.recv(qvtest::Millis(10000));
    if (!second) co_return;
    journal.add(*second);
    std::string id2 = qvtest::Quoted(*second, 1);
    co_await peer.send("[\"EOSE\",\"" + id2 + "\"]");
    co_await peer.send(qvtest::EventMessage(id2, post));
    while (auto m = co_await peer.recv(qvtest::Millis(10000))) journal.add(*m);
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(Heading(post, "After auth"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);
  ExpectExit(*watch, 0,
             Header(session) + WatchingLine(session) + AuthLine(relay.url()) + Notice(post, "After auth", "visible"));

  ASSERT_TRUE(journal.waitFor("[\"CLOSE\","));
  auto seen = journal.all();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].rfind("[\"REQ\",", 0), 0u) << "subscribes before any AUTH: " << seen[0];
  EXPECT_EQ(seen[1].rfind("[\"AUTH\",", 0), 0u) << seen[1];
  EXPECT_NE(seen[1].find("[\"challenge\",\"challenge-1\"]"), std::string::npos) << seen[1];
  EXPECT_EQ(seen[2].rfind("[\"REQ\",", 0), 0u) << seen[2];
  EXPECT_NE(SinceOf(seen[0]), "");
  EXPECT_EQ(SinceOf(seen[2]), SinceOf(seen[0])) << "subscribes again from the same second";
  EXPECT_EQ(seen[3], "[\"CLOSE\",\"" + qvtest::Quoted(seen[2], 1) + "\"]");
}

// A relay that still refuses after the AUTH it accepted is not asked again.
TEST(WatchCommandScripted, AuthenticatesOnlyOnce) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  Journal journal;
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    co_await peer.send("[\"AUTH\",\"challenge-1\"]");
    while (auto m = co_await peer.recv(qvtest::Millis(10000))) {
      journal.add(*m);
      if (m->rfind("[\"AUTH\",", 0) == 0) co_await peer.send(OK(AuthEventID(*m)));
      if (m->rfind("[\"REQ\",", 0) == 0)
        co_await peer.send("[\"CLOSED\",\"" + qvtest::Quoted(*m, 1) + "\",\"auth-required: not you\"]");
    }
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ExpectExit(*watch, 1,
             Header(session) + AuthLine(relay.url()) + WatchingLine(session) +
                 Twice("subscription closed by relay: auth-required: not you"));
  ASSERT_TRUE(journal.waitFor("[\"REQ\","));
  std::vector<std::string> labels;
  for (const auto& m : journal.all()) labels.push_back(qvtest::Quoted(m, 0));
  EXPECT_EQ(labels, (std::vector<std::string>{"AUTH", "REQ"}));
}

// The watch begins before authenticating: a post made while the relay
// takes its time to accept the AUTH is still shown.
TEST(WatchCommandScripted, PostsMadeWhileAuthenticatingAreShown) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  Journal journal;
  std::optional<nostr::Event> during;  // written and read on the relay's thread until the journal says so
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    co_await peer.send("[\"AUTH\",\"challenge-1\"]");
    auto auth = co_await peer.expect("AUTH", qvtest::Millis(10000));
    if (!auth) co_return;
    nostr::Timestamp authAt = nostr::Now();
    during = Post(session.address, "During auth", "made while authenticating", authAt);
    journal.add("AUTH at " + std::to_string(authAt));
    co_await PastSecond(authAt);
    co_await peer.send(OK(AuthEventID(*auth)));
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    journal.add(*req);
    std::string id = qvtest::Quoted(*req, 1);
    co_await peer.send(qvtest::EventMessage(id, *during));
    co_await peer.send("[\"EOSE\",\"" + id + "\"]");
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(journal.waitFor("[\"REQ\","));
  auto seen = journal.all();
  ASSERT_EQ(seen.size(), 2u);
  std::string authAt = seen[0].substr(8);
  EXPECT_LE(std::stoll(SinceOf(seen[1])), std::stoll(authAt)) << "since is taken when the watch begins";
  ASSERT_TRUE(watch->readLineUntil(Heading(*during, "During auth"), kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);
  ExpectExit(*watch, 0,
             Header(session) + AuthLine(relay.url()) + WatchingLine(session) +
                 Notice(*during, "During auth", "made while authenticating"));
}

// A signal before the subscription is up ends the watch with the farewell
// line: here it arrives while the relay leaves the AUTH unanswered.
TEST(WatchCommandScripted, SignalWhileAuthenticatingSaysDisconnected) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  Journal journal;
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    co_await peer.send("[\"AUTH\",\"challenge-1\"]");
    while (auto m = co_await peer.recv(qvtest::Millis(10000))) journal.add(*m);
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(journal.waitFor("[\"AUTH\","));
  watch->sendSignal(SIGINT);
  ExpectExit(*watch, 0, Header(session) + "\nDisconnected.\n");
  for (const auto& m : journal.all()) EXPECT_NE(m.rfind("[\"REQ\",", 0), 0u) << "never subscribes: " << m;
}

// A second signal while the watch is already closing is absorbed too: the
// relay holds the close handshake open until the test has sent it.
TEST(WatchCommandScripted, SecondSignalWhileClosingChangesNothing) {
  auto session = Session("quorvell/26-03-26/opening-remarks", "ws://127.0.0.1");
  Journal journal;
  std::optional<qvtest::RelayPeer> held;  // on the relay's thread
  ScriptedRelay relay([&](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    held = peer;
    auto req = co_await peer.expect("REQ", qvtest::Millis(10000));
    if (!req) co_return;
    // Stops reading after the next message, the CLOSE: the close frame that
    // follows it waits.
    peer.pauseReading();
    co_await peer.send("[\"EOSE\",\"" + qvtest::Quoted(*req, 1) + "\"]");
    auto close = co_await peer.expect("CLOSE", qvtest::Millis(10000));
    if (close) journal.add(*close);
  });
  Watcher w;
  auto watch = w.start(relay.url(), session.naddr);
  ASSERT_TRUE(watch->readLineUntil(IsWatchingLine, kLineBound)) << watch->err();
  watch->sendSignal(SIGINT);
  ASSERT_TRUE(journal.waitFor("[\"CLOSE\","));
  watch->sendSignal(SIGTERM);
  // The handle goes with the relay's thread, before the relay itself.
  relay.post([&] {
    held->resumeReading();
    held.reset();
  });
  ExpectExit(*watch, 0, Header(session) + WatchingLine(session));
}

}  // namespace
