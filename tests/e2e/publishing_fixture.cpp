#include "publishing_fixture.hpp"

#include <chrono>
#include <ctime>
#include <regex>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "base/hex.hpp"
#include "nostr/nip19/bech32.hpp"
#include "nostr/relay/relay.hpp"
#include "nostr/wire/envelopes.hpp"
#include "support/async_test.hpp"
#include "support/relay_fixtures.hpp"
#include "nostr/event/keys.hpp"

namespace pubtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Derives the public key and the nsec from the hex secret. The nsec encodes the decoded bytes, not
// the hex text. Both results are dereferenced unchecked, so the secret must be a valid key in hex.
Author makeAuthor(std::string name, std::string_view secret) {
  Author a;
  a.name = std::move(name);
  a.secret = std::string(secret);
  a.pubkey = *nostr::GetPublicKey(secret);
  a.nsec = nostr::bech32::EncodeBytes("nsec", *base::HexDecode(secret));
  return a;
}

// Posts by keys other than these three do not show up in Stored(), and a relay holding more than
// 500 matches would be read back incompletely.
nostr::Filter postsOfTestAuthors() {
  nostr::Filter f;
  f.Kinds = std::vector<int64_t>{30023};
  f.Authors = std::vector<std::string>{Host().pubkey, OtherHost().pubkey, Guest().pubkey};
  f.Limit = 500;
  return f;
}

// The coroutine writes to locals by reference, which works because RunAsync returns after it has
// finished. A failed connection or query is reported as a test failure and yields an empty list,
// so an empty result alone does not prove that the relay holds nothing.
std::vector<nostr::Event> query(const std::string& url, nostr::Filter filter) {
  std::vector<nostr::Event> out;
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto [r, err] = co_await nostr::RelayConnect(base::Context(), url, qvtest::RoomyOptions());
    // Despite its name, err holds a value when the connection succeeded.
    CO_ASSERT_TRUE(err.has_value());
    auto got = co_await r->QuerySync(base::Context(), filter);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (got) out = std::move(*got);
    co_await r->Close();
  });
  return out;
}

// The refusal of the event in an EVENT message.
std::string refusalOf(const std::string& eventMessage, const std::string& reason) {
  auto parsed = nostr::ParseMessage(eventMessage);
  auto* env = parsed ? dynamic_cast<nostr::EventEnvelope*>(parsed->get()) : nullptr;
  std::string id = env ? env->Event.ID : "";
  // The reason goes into the JSON text as it is, so a script's refusal must not contain quotes or
  // backslashes. If the message could not be parsed as an EVENT, the id is empty.
  return "[\"OK\",\"" + id + "\",false,\"" + reason + "\"]";
}

}  // namespace

// Built on the first call and kept until the program ends, so references and pointers to an author
// stay valid throughout the tests.
const Author& Host() {
  static const Author a = makeAuthor("host", qvtest::kTestSecret);
  return a;
}
const Author& OtherHost() {
  static const Author a = makeAuthor("other-host", "0000000000000000000000000000000000000000000000000000000000000005");
  return a;
}
const Author& Guest() {
  static const Author a = makeAuthor("guest", "0000000000000000000000000000000000000000000000000000000000000007");
  return a;
}

// For "26-03-26" the tags are "mirrowen" and "mirrowen-26-03-26".
nostr::Tags Hashtags(const std::string& shortDate) {
  return nostr::Tags{{"t", "mirrowen"}, {"t", "mirrowen-" + shortDate}};
}

nostr::Event Post(const Author& by, nostr::Tags tags, std::string content) {
  nostr::Event ev;
  ev.CreatedAt = nostr::Now();
  ev.Kind = 30023;
  ev.Tags = std::move(tags);
  ev.Content = std::move(content);
  // Signing comes last because the id and the signature cover the time, kind, tags and content; a
  // change made afterwards would invalidate the event.
  if (!ev.Sign(by.secret)) throw std::runtime_error("signing a test post failed");
  return ev;
}

std::string Address(const Author& by, const std::string& dtag) { return "30023:" + by.pubkey + ":" + dtag; }

void Seed(const std::string& url, const std::vector<nostr::Event>& events) {
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto [r, err] = co_await nostr::RelayConnect(base::Context(), url, qvtest::RoomyOptions());
    CO_ASSERT_TRUE(err.has_value());
    for (const auto& ev : events) {
      // Each event is awaited before the next is sent, so the relay receives them in the order of
      // the list.
      auto published = co_await r->Publish(base::Context(), ev);
      EXPECT_TRUE(published.has_value()) << published.error().message();
    }
    co_await r->Close();
  });
}

std::vector<nostr::Event> Stored(const std::string& url) { return query(url, postsOfTestAuthors()); }

std::optional<nostr::Event> StoredAt(const std::string& url, const Author& by, const std::string& dtag) {
  // Narrows the shared filter to one author and one d tag, which with the kind make up the full
  // address of a replaceable post.
  nostr::Filter f = postsOfTestAuthors();
  f.Authors = std::vector<std::string>{by.pubkey};
  f.Tags["d"] = std::vector<std::string>{dtag};
  auto got = query(url, f);
  if (got.empty()) return std::nullopt;
  return got.front();
}

std::vector<nostr::Event> EventsSent(const qvtest::RealRelay& relay) {
  std::vector<nostr::Event> out;
  const std::string prefix = "IN [\"EVENT\",";
  for (const auto& line : relay.lines()) {
    if (line.rfind(prefix, 0) != 0) continue;
    // Skips the three characters of "IN " so that the parser sees plain JSON. A line that cannot
    // be read fails the test instead of silently lowering the count.
    auto parsed = nostr::ParseMessage(std::string_view(line).substr(3));
    if (!parsed) {
      ADD_FAILURE() << "unreadable EVENT line: " << line.substr(0, 200);
      continue;
    }
    if (auto* env = dynamic_cast<nostr::EventEnvelope*>(parsed->get())) out.push_back(env->Event);
  }
  return out;
}

std::string PrintedNaddr(const std::string& text, const std::string& prefix) {
  std::smatch m;
  // The character class is the bech32 alphabet, which leaves out 1, b, i and o. The prefix becomes
  // part of the pattern unescaped, so it must not contain regex operators.
  if (!std::regex_match(text, m, std::regex(prefix + "(naddr1[02-9ac-hj-np-z]+)\n"))) return "";
  return m[1];
}

nostr::nip19::EntityPointer Pointer(const std::string& naddr) {
  auto decoded = nostr::nip19::Decode(naddr);
  if (!decoded) return {};
  const auto* p = std::get_if<nostr::nip19::EntityPointer>(&decoded->Value);
  return p ? *p : nostr::nip19::EntityPointer{};
}

std::string TodayUTC() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%y-%m-%d", &tm);
  return buf;
}

// Both arguments are spliced in as regex source: callers escape literal text themselves and add
// the newline that ends the line.
std::string LogLinePattern(const std::string& level, const std::string& rest) {
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + level + " " + rest;
}

// ---- PublishingTest

std::string PublishingTest::keyFile(const Author& a) {
  return tmp.write("keys/" + a.name + ".nsec", a.nsec + "\n", 0600);
}

qvtest::RunResult PublishingTest::runAs(const Author& a, const std::string& url, std::vector<std::string> args,
                                        Input in) {
  // The options go after the test's own arguments, so the command name stays first. The key file
  // is written anew on each run.
  args.insert(args.end(), {"--relay", url, "--nsec-file", keyFile(a)});
  return run(std::move(args), std::move(in));
}

qvtest::RunOptions PublishingTest::options(const Input& in) {
  qvtest::RunOptions o;
  o.cwd = cwd;
  o.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  // Applied after the defaults, so a test can replace HOME, PATH or LANG as well as add variables.
  for (const auto& [k, v] : in.env) o.env[k] = v;
  o.stdinText = in.stdinText;
  o.stdinTerminal = in.terminal;
  return o;
}

qvtest::RunResult PublishingTest::run(std::vector<std::string> args, Input in) {
  return qvtest::Run(args, options(in));
}

// ---- ScriptedRelay

namespace {

// What an accepting relay stores: one event per author and d tag.
using Store = std::vector<nostr::Event>;

// Takes the first d tag that has a value. Posts without one yield "" and so share a single address
// per author.
std::string dTagOf(const nostr::Event& ev) {
  for (const auto& t : ev.Tags)
    if (t.size() >= 2 && t[0] == "d") return t[1];
  return "";
}

// Keeps one event per address, as a relay does for replaceable kinds, but without comparing times:
// the latest arrival wins. If a rival has the same author and d tag, it takes the place of the
// client's event, though the client is still told OK for its own id.
void store(Store& stored, const Script& s, const std::string& eventMessage) {
  auto parsed = nostr::ParseMessage(eventMessage);
  auto* env = parsed ? dynamic_cast<nostr::EventEnvelope*>(parsed->get()) : nullptr;
  if (!env) return;
  nostr::Event ev = env->Event;
  for (const auto& rival : s.rivals)
    if (rival.PubKey == ev.PubKey && dTagOf(rival) == dTagOf(ev)) ev = rival;
  std::erase_if(stored, [&](const nostr::Event& e) { return e.PubKey == ev.PubKey && dTagOf(e) == dTagOf(ev); });
  stored.push_back(std::move(ev));
}

std::string acceptanceOf(const std::string& eventMessage) {
  auto parsed = nostr::ParseMessage(eventMessage);
  auto* env = parsed ? dynamic_cast<nostr::EventEnvelope*>(parsed->get()) : nullptr;
  return "[\"OK\",\"" + (env ? env->Event.ID : std::string()) + "\",true,\"\"]";
}

asio::awaitable<void> serveReq(qvtest::RelayPeer& peer, const Script& s, const Store& stored, int reqNumber,
                               const std::string& message) {
  auto parsed = nostr::ParseMessage(message);
  auto* req = parsed ? dynamic_cast<nostr::ReqEnvelope*>(parsed->get()) : nullptr;
  if (!req) co_return;
  const std::string id = req->SubscriptionID;
  if (s.silentReqs) co_return;
  if (reqNumber == s.closeReq) {
    co_await peer.send("[\"CLOSED\",\"" + id + "\",\"" + s.closeReason + "\"]");
    co_return;
  }
  for (const auto& ev : s.posts)
    if (req->Filters.Match(ev)) co_await peer.send(qvtest::EventMessage(id, ev));
  for (const auto& ev : stored)
    if (req->Filters.Match(ev)) co_await peer.send(qvtest::EventMessage(id, ev));
  co_await peer.send("[\"EOSE\",\"" + id + "\"]");
}

}  // namespace

ScriptedRelay::ScriptedRelay(Script script) : received_(std::make_shared<std::vector<std::string>>()) {
  auto received = received_;
  auto shared = std::make_shared<const Script>(std::move(script));
  // Shared by the connections, all on the relay's thread.
  auto stored = std::make_shared<Store>();
  relay_ = std::make_unique<qvtest::TestRelay>(
      io_.get_executor(), [shared, received, stored](qvtest::RelayPeer peer) -> asio::awaitable<void> {
        // Counted per connection, so closeReq means the n-th REQ on one connection. The stored
        // posts and the received messages are shared by all connections.
        int reqs = 0;
        for (;;) {
          auto m = co_await peer.recv(std::chrono::hours(1));
          if (!m) co_return;
          // Recorded before any answer, so that an EVENT which makes the relay drop the connection
          // still appears in the list.
          received->push_back(*m);
          if (m->rfind("[\"REQ\"", 0) == 0) {
            co_await serveReq(peer, *shared, *stored, ++reqs, *m);
          } else if (m->rfind("[\"EVENT\"", 0) == 0) {
            if (shared->onEvent == OnEvent::Drop) {
              peer.drop();
              co_return;
            }
            if (shared->onEvent == OnEvent::Refuse) co_await peer.send(refusalOf(*m, shared->refusal));
            // Stored before the OK goes out, so a client that asks again after the OK finds its
            // post. With Ignore none of these branches applies and the loop just waits for the
            // next message.
            if (shared->onEvent == OnEvent::Accept) store(*stored, *shared, *m);
            if (shared->onEvent == OnEvent::Accept || shared->onEvent == OnEvent::Forget)
              co_await peer.send(acceptanceOf(*m));
          }
        }
      });
  url_ = relay_->url();
  // Started last, when relay_ and url_ are already set, so the constructor does not touch them
  // while the thread is running.
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedRelay::~ScriptedRelay() { stop(); }

// The shutdown is posted so that the relay is stopped on its own thread. The join makes it sound
// to read the list here without a lock. A second call, such as the destructor's after a test has
// called this, finds nothing to join and just returns the list again.
std::vector<std::string> ScriptedRelay::stop() {
  if (thread_.joinable()) {
    asio::post(io_, [this] {
      relay_->stop();
      io_.stop();
    });
    thread_.join();
  }
  return *received_;
}

std::vector<std::string> Labels(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(qvtest::Quoted(m, 0));
  return out;
}

}  // namespace pubtest
