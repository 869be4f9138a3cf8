#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "nostr/event/event.hpp"
#include "support/run.hpp"
#include "support/test_relay.hpp"

namespace qvtest {

// A fixed test key (never a real one) in every form the tests need.
struct TestUser {
  std::string secret;  // hex
  std::string pubkey;  // hex
  std::string nsec;
  std::string npub;
};
// The user whose secret key is the number n.
TestUser MakeUser(int n);

// The built program as one user meets it: a HOME of its own, a key file
// holding the user's nsec, UTC as the local zone, and the relay given by
// flag. The process's own environment is not passed on.
class UserShell {
 public:
  explicit UserShell(const TestUser& user);
  // Runs `quorvell <args> --relay <relayURL> --nsec-file <key file>`.
  RunResult run(const std::string& relayURL, const std::vector<std::string>& args) const;
  const std::string& keyFile() const { return key_; }

 private:
  TempDir tmp_;
  std::string home_;
  std::string key_;
};

// ev with created_at set, signed by user.
nostr::Event SignedAs(nostr::Event ev, const TestUser& user, nostr::Timestamp createdAt);

// Publishes each event to the relay at url through the protocol layer; a
// refusal fails the calling test.
void PublishAll(const std::string& url, const std::vector<nostr::Event>& events);

// The scripted test relay serving on a thread of its own, so that the
// program, a child process, can talk to it while the test waits for it.
class ThreadedRelay {
 public:
  explicit ThreadedRelay(TestRelay::Script script);
  // beforeStop runs on the relay's thread as it stops: what the script left
  // behind (a MemoryStore's peers) goes while the relay's io_context lives.
  ThreadedRelay(TestRelay::Script script, std::function<void()> beforeStop);
  ~ThreadedRelay();
  ThreadedRelay(const ThreadedRelay&) = delete;
  ThreadedRelay& operator=(const ThreadedRelay&) = delete;
  std::string url() const { return url_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::unique_ptr<TestRelay> relay_;
  std::function<void()> beforeStop_;
  std::string url_;
  std::thread thread_;
};

// A ws:// URL on 127.0.0.1 where nothing listens.
std::string DeadRelayURL();

// How the program shows npubs and naddrs: the first 12 bytes, "…" and the
// last 4 of a longer text.
std::string Shortened(std::string_view text);
// "YYYY-MM-DDTHH:MM:SSZ"
std::string UTCTimeText(nostr::Timestamp t);
// "YYYY-MM-DD"
std::string UTCDateText(nostr::Timestamp t);
// The two-line failure report: the parser's line and the entry point's.
std::string ErrorReport(const std::string& msg);

}  // namespace qvtest
