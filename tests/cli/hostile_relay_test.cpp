// The built program against relays that misbehave on purpose: the scripted
// test relay, on a thread of its own, on 127.0.0.1. Whatever a relay sends,
// a command ends within its deadlines, and a broken connection is reported
// as a failure, never as an empty answer.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cli/cli_fixture.hpp"
#include "nostr/nip19/nip19.hpp"
#include "support/child.hpp"
#include "support/relay_fixtures.hpp"
#include "support/test_relay.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qvtest::RelayPeer;
using qvtest::TestRelay;
using Clock = std::chrono::steady_clock;

// The key of the tests (never a real one).
constexpr const char* kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";

// A relay that sends a signed event (of a kind no command asks for) as fast
// as it can in answer to every REQ, and never EOSE.
TestRelay::Script flood() {
  auto event = std::make_shared<std::string>(*qvtest::SignedEvent(1700000000, "again", 1).MarshalJSON());
  return [event](RelayPeer p) -> boost::asio::awaitable<void> {
    auto req = co_await p.expect("REQ");
    if (!req) co_return;
    std::string msg = "[\"EVENT\",\"" + qvtest::Quoted(*req, 1) + "\"," + *event + "]";
    bool sent = true;
    while (sent) sent = co_await p.send(msg);
  };
}

class HostileRelayTest : public qvtest::CliTest {
 protected:
  ~HostileRelayTest() override {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      relay_->stop();
      io_.stop();
    });
    thread_.join();
  }

  // Starts the relay with script; the command's flags then point at it.
  void serve(TestRelay::Script script) {
    relay_.emplace(io_.get_executor(), std::move(script));
    thread_ = std::thread([this] { io_.run(); });
  }

  std::vector<std::string> command(std::vector<std::string> args) {
    args.insert(args.end(), {"--relay", relay_->url(), "--nsec-file", key});
    return args;
  }

  qvtest::RunOptions options() {
    qvtest::RunOptions o;
    o.cwd = cwd;
    o.env = env;
    return o;
  }

  std::string key = tmp.write("key.nsec", std::string(kNsec) + "\n", 0600);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<TestRelay> relay_;
  std::thread thread_;
};

TEST_F(HostileRelayTest, SessionsFailsOnAMalformedFrameInsteadOfFindingNothing) {
  serve([](RelayPeer p) -> boost::asio::awaitable<void> {
    auto req = co_await p.expect("REQ");
    // A 16-bit length for 5 bytes while the client waits to read; then the
    // relay holds the connection open.
    if (req) co_await p.sendRaw(std::string("\x81\x7e\x00\x05hello", 9));
  });
  auto started = Clock::now();
  auto r = qvtest::Run(command({"sessions"}), options());
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, qvtest::Twice("querying sessions: query cut short: failed to get reader: "
                                 "The WebSocket frame size was not canonical"));
}

TEST_F(HostileRelayTest, SessionsEndsAtTheQueryDeadlineUnderAFlood) {
  serve(flood());
  auto started = Clock::now();
  auto r = qvtest::Run(command({"sessions"}), options());
  // sessions asks three queries, the hashtag's page and the anchors of the
  // last year by d tag in two, and each ends at its 7 s deadline: 21 s. The
  // bound only catches a deadline the flood keeps pushing back, which never
  // ends; a loaded machine may take a good deal longer than 21 s.
  EXPECT_LT(Clock::now() - started, 3 * 7s + 30s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No sessions found.\n");
}

TEST_F(HostileRelayTest, WatchAnswersCtrlCUnderAFlood) {
  serve(flood());
  auto naddr = nostr::nip19::EncodeEntity(std::string(64, 'a'), 30023, "quorvell/26-12-15/opening-remarks", {});
  ASSERT_TRUE(naddr.has_value());
  qvtest::Child watch(command({"watch", "--session", *naddr}), options());
  ASSERT_TRUE(watch.started()) << watch.error();
  ASSERT_TRUE(watch.readLineUntil("Press Ctrl+C to stop.", 10s)) << watch.err();
  std::this_thread::sleep_for(300ms);  // let the flood run
  auto signalled = Clock::now();
  watch.sendSignal(SIGINT);
  auto exit = watch.wait(5s);
  EXPECT_FALSE(exit.timedOut);
  EXPECT_LT(Clock::now() - signalled, 3s) << "Ctrl+C must end the watch at once";  // roomy for a busy machine
  EXPECT_EQ(exit.status, 0) << exit.err;
}

}  // namespace
