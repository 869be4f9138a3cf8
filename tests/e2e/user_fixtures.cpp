#include "e2e/user_fixtures.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "nostr/nip19/bech32.hpp"
#include "nostr/nip19/nip19.hpp"
#include "nostr/relay/relay.hpp"
#include "support/async_test.hpp"
#include "support/relay_fixtures.hpp"
#include "nostr/event/keys.hpp"

namespace qvtest {

namespace asio = boost::asio;

TestUser MakeUser(int n) {
  char secret[65];
  // Pads n to 64 hex digits, the length of a 32-byte key; the 65th byte of the buffer holds the
  // terminating NUL.
  std::snprintf(secret, sizeof secret, "%064x", n);
  TestUser u;
  u.secret = secret;
  auto pub = nostr::GetPublicKey(u.secret);
  auto bytes = base::HexDecode(u.secret);
  if (!pub || !bytes) throw std::runtime_error("bad test key");
  u.pubkey = *pub;
  u.nsec = nostr::bech32::EncodeBytes("nsec", *bytes);
  u.npub = *nostr::nip19::EncodePublicKey(u.pubkey);
  return u;
}

// Both initialisers use tmp_, which works because it is declared before home_ and key_.
UserShell::UserShell(const TestUser& user)
    : home_(tmp_.mkdir("home")), key_(tmp_.write("keys/user.nsec", user.nsec + "\n", 0600)) {}

RunResult UserShell::run(const std::string& relayURL, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = args;
  argv.insert(argv.end(), {"--relay", relayURL, "--nsec-file", key_});
  RunOptions o;
  o.cwd = home_;
  o.env = {{"HOME", home_}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
  return Run(argv, o);
}

nostr::Event SignedAs(nostr::Event ev, const TestUser& user, nostr::Timestamp createdAt) {
  // Must come before Sign, because the id and the signature cover created_at.
  ev.CreatedAt = createdAt;
  if (!ev.Sign(user.secret)) throw std::runtime_error("signing a test event failed");
  return ev;
}

void PublishAll(const std::string& url, const std::vector<nostr::Event>& events) {
  RunAsync(
      [&]() -> asio::awaitable<void> {
        nostr::RelayOptions opts;
        // Longer than the 60 seconds allowed for the whole run, so no periodic ping falls among
        // the publishes.
        opts.pingInterval = std::chrono::hours(1);
        auto [relay, connected] = co_await nostr::RelayConnect(base::Context(), url, opts);
        if (!connected) {
          ADD_FAILURE() << "connecting to " << url << ": " << connected.error().message();
          co_return;
        }
        for (const auto& ev : events) {
          auto r = co_await relay->Publish(base::Context(), ev);
          // A refusal is recorded as a failure, but the remaining events are still sent.
          if (!r) ADD_FAILURE() << "publishing " << ev.ID << ": " << r.error().message();
        }
        co_await relay->Close();
      },
      std::chrono::seconds(60));
}

ThreadedRelay::ThreadedRelay(TestRelay::Script script) : ThreadedRelay(std::move(script), nullptr) {}

// The members are built in the order they are declared. The guard keeps io_.run() from returning
// while idle, url_ is copied before the relay's thread starts, and thread_ comes last so that it
// finds everything ready.
ThreadedRelay::ThreadedRelay(TestRelay::Script script, std::function<void()> beforeStop)
    : guard_(asio::make_work_guard(io_)),
      relay_(std::make_unique<TestRelay>(io_.get_executor(), std::move(script))),
      beforeStop_(std::move(beforeStop)),
      url_(relay_->url()),
      thread_([this] { io_.run(); }) {}

ThreadedRelay::~ThreadedRelay() {
  // Stopping is posted so that it runs on the relay's own thread, with beforeStop_ first. The join
  // then ends that thread before any member is destroyed.
  asio::post(io_, [this] {
    if (beforeStop_) beforeStop_();
    relay_->stop();
    io_.stop();
  });
  thread_.join();
}

std::string DeadRelayURL() { return "ws://127.0.0.1:" + std::to_string(UnusedPort()); }

std::string Shortened(std::string_view text) {
  // Lengths are in bytes: 16 stay whole, while a 63-byte npub becomes 12 + "…" + 4.
  if (text.size() <= 16) return std::string(text);
  return std::string(text.substr(0, 12)) + "…" + std::string(text.substr(text.size() - 4));
}

namespace {
std::string utcText(nostr::Timestamp t, const char* layout) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // Converts in UTC, so the expected text doesn't depend on the time zone of the machine running
  // the tests.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}
}  // namespace

std::string UTCTimeText(nostr::Timestamp t) { return utcText(t, "%Y-%m-%dT%H:%M:%SZ"); }
std::string UTCDateText(nostr::Timestamp t) { return utcText(t, "%Y-%m-%d"); }

std::string ErrorReport(const std::string& msg) { return "Error: " + msg + "\nError: " + msg + "\n"; }

}  // namespace qvtest
