#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qvtest {

// Which NIP-42 demands the real relay makes of a client.
enum class RelayAuth {
  None,     // NIP-42 off
  Connect,  // a challenge on connect, AUTH accepted, nothing demanded
  Write,    // EVENTs of unauthenticated clients refused with "auth-required: ..."
  Read,     // REQs of unauthenticated clients closed with "auth-required: ..."
  Both,
};

struct RealRelayOptions {
  RelayAuth auth = RelayAuth::None;
  bool refuseAuth = false;  // answer every AUTH with OK false "restricted: auth refused"
  // 0 for a free port; a relay started again on its port takes one of
  // ReservedPort, which nothing else can take while it is down.
  int port = 0;
  // A database file, kept across restarts; empty for one in memory.
  std::string database;
};

// For a relay to be stopped and started again: a database file in folder,
// and a port kept for it while it is down.
RealRelayOptions RestartableRelayOptions(const std::string& folder);

// A third-party relay (node, tests/support/node/relay_peer.mjs) on 127.0.0.1
// with its own free port and an empty database (or those of the options),
// running as a child process
// for as long as this object lives. Its stdout lines after READY are kept:
// "IN <client message>" and "DISCONNECT <close code>".
class RealRelay {
 public:
  explicit RealRelay(RealRelayOptions opts = {});
  ~RealRelay();
  RealRelay(const RealRelay&) = delete;
  RealRelay& operator=(const RealRelay&) = delete;

  // Why the relay cannot run here (node or the installed packages are
  // missing), or empty when it can.
  static std::string Missing();

  // False when the relay did not come up; error() says why.
  bool ready() const { return !url_.empty(); }
  const std::string& error() const { return error_; }
  // ws://127.0.0.1:PORT
  const std::string& url() const { return url_; }

  std::vector<std::string> lines() const;
  // Blocks the calling thread until a line matches or the timeout passes.
  bool waitForLine(const std::function<bool(const std::string&)>& match,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool waitForLine(std::string_view substring, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Stops the relay (SIGTERM, SIGKILL if it lingers) and returns its exit
  // status (128 + signal when killed). Later calls return the same status.
  int stop();

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int status_ = -1;
  std::string url_;
  std::string error_;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // after READY
  std::string early_;               // anything printed before READY
  bool eof_ = false;
};

// Tests of this fixture skip when the relay cannot run here, and fail
// instead when the environment variable CI is set.
class RealRelayTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace qvtest
