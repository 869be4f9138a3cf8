#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "nostr/event/event.hpp"
#include "nostr/nip19/nip19.hpp"
#include "nostr/wire/filter.hpp"
#include "support/real_relay.hpp"
#include "support/run.hpp"
#include "support/test_relay.hpp"

namespace pubtest {

// A test identity (never a real key).
struct Author {
  std::string name;
  std::string secret;  // hex
  std::string pubkey;  // hex
  std::string nsec;
};
const Author& Host();       // opens sessions
const Author& OtherHost();  // opens sessions of the same dates
const Author& Guest();      // posts topics and replies

// The tags every roundtable post ends with, after its own.
nostr::Tags Hashtags(const std::string& shortDate);

// A post signed by `by`, as another client could have written it.
nostr::Event Post(const Author& by, nostr::Tags tags, std::string content);
// "30023:<pubkey>:<d>"
std::string Address(const Author& by, const std::string& dtag);

// Publishes events straight through the protocol layer, each accepted.
void Seed(const std::string& url, const std::vector<nostr::Event>& events);
// The roundtable posts of the test authors the relay holds, read back
// through the protocol layer (which checks every signature), newest first.
std::vector<nostr::Event> Stored(const std::string& url);
std::optional<nostr::Event> StoredAt(const std::string& url, const Author& by, const std::string& dtag);
// Every event a client sent to the relay ("IN" lines), in order.
std::vector<nostr::Event> EventsSent(const qvtest::RealRelay& relay);

// The naddr printed after `prefix` on a line of its own, or "" when the text
// is not exactly that line.
std::string PrintedNaddr(const std::string& text, const std::string& prefix);
// What an naddr points to; a pointer with Kind 0 when it does not decode.
nostr::nip19::EntityPointer Pointer(const std::string& naddr);
// YY-MM-DD of the current UTC date.
std::string TodayUTC();
// A regular expression for one log line of the process default logger.
std::string LogLinePattern(const std::string& level, const std::string& rest);

// The built program run as a user would: its own HOME and current folder,
// the key file of an author, and the relay named with --relay.
class PublishingTest : public qvtest::RealRelayTest {
 protected:
  qvtest::TempDir tmp;
  std::string home = tmp.mkdir("home");
  std::string cwd = tmp.mkdir("cwd");

  // The key file of an author (the nsec and a newline).
  std::string keyFile(const Author& a);

  struct Input {
    std::optional<std::string> stdinText;  // a pipe; /dev/null when unset
    bool terminal = false;                 // standard input is a terminal
    std::map<std::string, std::string> env;  // added to the environment
  };
  // quorvell <args> --relay <url> --nsec-file <author's key file>
  qvtest::RunResult runAs(const Author& a, const std::string& url, std::vector<std::string> args, Input in);
  qvtest::RunResult runAs(const Author& a, const std::string& url, std::vector<std::string> args) {
    return runAs(a, url, std::move(args), Input{});
  }
  // quorvell <args> exactly as given.
  qvtest::RunResult run(std::vector<std::string> args, Input in);
  // The options run() starts the program with.
  qvtest::RunOptions options(const Input& in);
  qvtest::RunResult run(std::vector<std::string> args) { return run(std::move(args), Input{}); }
};

// What the scripted relay does with a client's EVENT.
enum class OnEvent { Refuse, Ignore, Drop, Accept, Forget };

struct Script {
  std::vector<nostr::Event> posts;  // served to every REQ whose filters they match
  OnEvent onEvent = OnEvent::Refuse;
  std::string refusal = "blocked: not on the list";
  int closeReq = 0;  // the n-th REQ (from 1) is ended with CLOSED instead
  bool silentReqs = false;  // REQs get no answer at all: no event, no EOSE
  std::string closeReason;
  // Forget answers OK and stores nothing.
  // With Accept each EVENT is answered OK and served from then on, but an
  // EVENT at the address of one of these gets it stored there instead, as if
  // another client of the same key had won the race.
  std::vector<nostr::Event> rivals;
};

// The in-process scripted relay on a thread of its own, so that the built
// program can talk to it while the test waits for the program.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(Script script);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  const std::string& url() const { return url_; }
  // Stops the relay and returns every message it received, in order.
  std::vector<std::string> stop();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<qvtest::TestRelay> relay_;
  std::shared_ptr<std::vector<std::string>> received_;
  std::string url_;
  std::thread thread_;
};

// The label of each message: "REQ", "EVENT", ...
std::vector<std::string> Labels(const std::vector<std::string>& messages);

}  // namespace pubtest
