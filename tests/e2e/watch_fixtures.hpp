#pragma once

// What the tests of `quorvell watch` share: the watcher as a child process
// with its own HOME and key, the posts they put into a session, the texts
// the watcher prints, and the scripted relay served from a thread of its own.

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

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hex.hpp"
#include "nostr/event/event.hpp"
#include "nostr/event/keys.hpp"
#include "nostr/nip19/bech32.hpp"
#include "nostr/nip19/nip19.hpp"
#include "nostr/relay/relay.hpp"
#include "support/async_test.hpp"
#include "support/child.hpp"
#include "support/real_relay.hpp"
#include "support/relay_fixtures.hpp"
#include "support/run.hpp"
#include "support/test_relay.hpp"

namespace wtest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qvtest::Child;
using qvtest::RealRelay;
using qvtest::RealRelayOptions;
using qvtest::RelayAuth;

// Bounds on waiting for a line or an exit; a healthy run takes far less.
inline constexpr auto kLineBound = 10s;
inline constexpr auto kExitBound = 10s;

inline constexpr std::string_view kHostSecret = qvtest::kTestSecret;
inline constexpr std::string_view kPosterSecret = "0000000000000000000000000000000000000000000000000000000000000007";
inline constexpr std::string_view kWatcherSecret = "0000000000000000000000000000000000000000000000000000000000000005";

inline std::string PubKey(std::string_view secret) { return *nostr::GetPublicKey(secret); }

inline std::string Nsec(std::string_view secret) {
  auto bytes = base::HexDecode(secret);
  return nostr::bech32::EncodeBytes("nsec", *bytes);
}

// First 12 characters, "…", last 4.
inline std::string Shortened(const std::string& s) { return s.substr(0, 12) + "\u2026" + s.substr(s.size() - 4); }

struct SessionRef {
  std::string address;  // 30023:<hex>:<d>
  std::string naddr;
};

inline SessionRef Session(const std::string& dtag, const std::string& relayURL) {
  std::string pk = PubKey(kHostSecret);
  std::vector<std::string> relays{relayURL};
  return {"30023:" + pk + ":" + dtag, *nostr::nip19::EncodeEntity(pk, 30023, dtag, relays)};
}

// A post naming the session as its root; no title tag when title is empty.
inline nostr::Event Post(const std::string& sessionAddress, const std::string& title, std::string content,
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
inline std::string Heading(const nostr::Event& ev, const std::string& shownTitle) {
  std::time_t t = ev.CreatedAt;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &utc);
  return std::string("[") + clock + "] " + Shortened(*nostr::nip19::EncodePublicKey(ev.PubKey)) + " \u2014 " +
         shownTitle;
}

// The notice and the empty line after it.
inline std::string Notice(const nostr::Event& ev, const std::string& shownTitle, const std::string& shownContent) {
  return Heading(ev, shownTitle) + "\n" + shownContent + "\n\n";
}

inline std::string Header(const SessionRef& s) { return "Watching session " + Shortened(s.naddr) + "\nPress Ctrl+C to stop.\n"; }

inline std::string Twice(const std::string& msg) { return "Error: " + msg + "\nError: " + msg + "\n"; }

// Log lines begin with the local date and time; they become "<time> ".
inline std::string Untimed(const std::string& err) {
  static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(err, stamp, "$1<time> ");
}

inline std::string WatchingLine(const SessionRef& s) { return "<time> INFO watching for new posts session=" + s.address + "\n"; }
inline std::string AuthLine(const std::string& url) { return "<time> INFO authenticated with relay url=" + url + "\n"; }

inline bool IsWatchingLine(const std::string& l) { return l.find(" INFO watching for new posts ") != std::string::npos; }

// The watcher: its own HOME, key file and relay; times of day in UTC.
struct Watcher {
  qvtest::TempDir tmp;
  std::string keyFile = tmp.write("key", Nsec(kWatcherSecret) + "\n", 0600);

  std::unique_ptr<Child> start(const std::string& relayURL, const std::string& session,
                               const std::vector<std::string>& more = {}) {
    qvtest::RunOptions o;
    o.cwd = tmp.mkdir("cwd");
    o.env = {{"HOME", tmp.mkdir("home")}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TZ", "UTC"}};
    std::vector<std::string> args{"watch", "--session", session, "--relay", relayURL, "--nsec-file", keyFile};
    args.insert(args.end(), more.begin(), more.end());
    auto c = std::make_unique<Child>(args, o);
    EXPECT_TRUE(c->started()) << c->error();
    return c;
  }
};

// Waits for the end and checks it; standard error is compared once passed
// through `shown` (Untimed by default).
inline void ExpectExit(Child& c, int status, const std::string& err, const std::string& out = "",
                       const std::function<std::string(const std::string&)>& shown = Untimed) {
  auto e = c.wait(kExitBound);
  EXPECT_FALSE(e.timedOut) << "the process did not end; it printed:\n" << e.err;
  EXPECT_EQ(e.status, status);
  EXPECT_EQ(shown(e.err), err);
  EXPECT_EQ(e.out, out);
}

// Sends sig and checks that the watch ends cleanly at once: status 0 within
// 3 s (generous against a loaded machine; a watch that waited on anything,
// a reconnection or a dial, would take longer). The exit is returned for the
// caller's checks of what was printed.
inline Child::Exit ExpectPromptEnd(Child& c, int sig) {
  auto signalled = std::chrono::steady_clock::now();
  c.sendSignal(sig);
  auto e = c.wait(kExitBound);
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.status, 0);
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  return e;
}

// Untimed, with the wait of a reconnection shown as "<wait>" and the cause of
// a dropped connection as "<dropped>": both vary from run to run.
inline std::string Unvaried(const std::string& err) {
  static const std::regex wait(R"(reconnecting in [0-9.]+m?s)");
  static const std::regex dropped(R"(: (relay connection closed|failed to get reader|error reading)[^;\n]*;)");
  std::string s = std::regex_replace(Untimed(err), wait, "reconnecting in <wait>");
  return std::regex_replace(s, dropped, ": <dropped>;");
}

inline std::string LostLine(const std::string& url, const std::string& cause) {
  return "<time> WARN lost relay " + url + ": " + cause + "; reconnecting in <wait>\n";
}

inline std::string ResumedLine(const std::string& url, nostr::Timestamp since) {
  std::time_t t = since;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return "<time> INFO resumed watching " + url + " since " + text + "\n";
}

// Publishes over a connection of the test's own, each event once the one
// before it was accepted.
inline void Publish(const std::string& url, const std::vector<nostr::Event>& events) {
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

inline bool RelaySaw(const RealRelay& relay, const std::string& start, const std::string& part = "") {
  return relay.waitForLine(
      [&](const std::string& l) { return l.rfind(start, 0) == 0 && l.find(part) != std::string::npos; }, kLineBound);
}

// The subscription id of the first REQ the relay saw.
inline std::string ReqID(const RealRelay& relay) {
  for (const auto& l : relay.lines())
    if (l.rfind("IN [\"REQ\",", 0) == 0) return qvtest::Quoted(l, 1);
  return "";
}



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
  // Waits until it holds at least n entries.
  bool waitForCount(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kLineBound, [&] { return entries_.size() >= n; });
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
inline std::string SinceOf(const std::string& req) {
  auto at = req.find("\"since\":");
  if (at == std::string::npos) return "";
  at += 8;
  return req.substr(at, req.find_first_not_of("0123456789", at) - at);
}

// The id of the event inside an AUTH message.
inline std::string AuthEventID(const std::string& auth) {
  auto at = auth.find("\"id\":\"");
  return at == std::string::npos ? "" : auth.substr(at + 6, 64);
}

inline std::string OK(const std::string& id) { return "[\"OK\",\"" + id + "\",true,\"\"]"; }

// Waits, on the relay's thread, until the wall clock has moved on to the
// second after `second`.
inline asio::awaitable<void> PastSecond(nostr::Timestamp second) {
  while (nostr::Now() <= second) {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace wtest
