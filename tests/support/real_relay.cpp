#include "support/real_relay.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "support/relay_fixtures.hpp"

extern char** environ;

namespace qvtest {

RealRelayOptions RestartableRelayOptions(const std::string& folder) {
  RealRelayOptions opts;
  opts.database = folder + "/relay.sqlite";
  opts.port = ReservedPort();
  return opts;
}
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kNodeDir = fs::path(QUORVELL_SOURCE_DIR) / "tests/support/node";
constexpr auto kStartLimit = 15s;
constexpr auto kStopLimit = 5s;
constexpr std::string_view kReady = "READY ";

// Walks the colon-separated entries of PATH and skips empty ones: "/a::/b" tests /a and /b. An
// unset PATH finds nothing.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

const char* authArg(RelayAuth a) {
  switch (a) {
    case RelayAuth::None: return "none";
    case RelayAuth::Connect: return "connect";
    case RelayAuth::Write: return "write";
    case RelayAuth::Read: return "read";
    case RelayAuth::Both: return "both";
  }
  return "none";
}

// A relay ended by SIGTERM (15) gives 143.
int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::string RealRelay::Missing() {
  if (!onPath("node")) return "node is not installed";
  for (const char* p : {"@nostr-relay/core/package.json", "@nostr-relay/event-repository-sqlite/package.json",
                        "ws/package.json", "better-sqlite3/build/Release/better_sqlite3.node"}) {
    if (!fs::exists(kNodeDir / "node_modules" / p)) {
      return std::string("the relay packages are not installed (missing ") + p + "; run ./dev setup)";
    }
  }
  return "";
}

RealRelay::RealRelay(RealRelayOptions opts) {
  // The relay receives only the ends duplicated onto 0 and 1, because dup2 clears close-on-exec
  // there. Were in[1] inherited, the relay would hold its own stdin open and never see it close.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> args = {"node", (kNodeDir / "relay_peer.mjs").string(), "--port",
                                   std::to_string(opts.port), "--auth", authArg(opts.auth)};
  if (opts.refuseAuth) args.push_back("--refuse-auth");
  if (!opts.database.empty()) {
    args.push_back("--db");
    args.push_back(opts.database);
  }
  // These pointers refer to the strings in args, so args must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The relay reads nothing from stdin; it ends when stdin closes, so it
  // does not outlive a test process that dies without stopping it.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    // A negative pid_ makes stop() return at once, so nothing is signalled or reaped.
    pid_ = -1;
    error_ = std::string("starting node failed: ") + std::strerror(rc);
    return;
  }
  stdinFd_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });

  std::unique_lock lock(mu_);
  bool up = changed_.wait_for(lock, kStartLimit, [&] { return !url_.empty() || eof_; });
  // The URL is checked before anything else, so a relay that printed READY and then exited still
  // counts as started.
  if (!url_.empty()) return;
  error_ = up ? "the relay exited before it listened" : "the relay did not listen within 15 s";
  if (!early_.empty()) error_ += "; it printed: " + early_;
  // stop() locks mu_ itself and joins the reader, which needs it too, so it must be free here.
  lock.unlock();
  stop();
}

RealRelay::~RealRelay() {
  // The output is printed only when the running test has failed. With 100 lines, from is 60 and
  // the last 40 appear, each cut to 300 characters.
  if (::testing::Test::HasFailure()) {
    auto all = lines();
    size_t from = all.size() > 40 ? all.size() - 40 : 0;
    std::cerr << "-- real relay " << url_ << ", last " << (all.size() - from) << " of " << all.size() << " lines:\n";
    for (size_t i = from; i < all.size(); ++i) std::cerr << all[i].substr(0, 300) << "\n";
  }
  stop();
}

void RealRelay::readLoop(int fd) {
  std::string pending;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    size_t start = 0;
    // Only complete lines are taken. A read ending in "ab\ncd" yields "ab", and "cd" stays in
    // pending until its newline arrives; an unfinished last line is dropped at end of file.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!url_.empty()) {
        lines_.push_back(std::move(line));
      } else if (line.rfind(kReady, 0) == 0) {
        url_ = line.substr(kReady.size());
      } else {
        early_ += line + "\n";
      }
    }
    pending.erase(0, start);
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  eof_ = true;
  changed_.notify_all();
}

std::vector<std::string> RealRelay::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool RealRelay::waitForLine(const std::function<bool(const std::string&)>& match,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Kept outside the predicate so that a wakeup tests only new lines. It starts at 0 for each
  // call, so lines logged before the call can match as well. match runs under mu_ and must not
  // call lines().
  size_t seen = 0;
  return changed_.wait_for(lock, timeout, [&] {
    for (; seen < lines_.size(); ++seen) {
      if (match(lines_[seen])) return true;
    }
    return false;
  });
}

bool RealRelay::waitForLine(std::string_view substring, std::chrono::milliseconds timeout) const {
  return waitForLine([&](const std::string& line) { return line.find(substring) != std::string::npos; }, timeout);
}

int RealRelay::stop() {
  // Repeated calls, including the destructor's after an explicit stop, return the stored status.
  if (pid_ < 0) return status_;
  ::kill(pid_, SIGTERM);
  {
    std::unique_lock lock(mu_);
    // The relay's stdout closes when it exits.
    if (!changed_.wait_for(lock, kStopLimit, [&] { return eof_; })) ::kill(pid_, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = exitStatus(status);
  pid_ = -1;
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  // The reader leaves its loop at end of file on the relay's stdout, so the join comes after the
  // process has ended.
  if (reader_.joinable()) reader_.join();
  return status_;
}

void RealRelayTest::SetUp() {
  auto why = RealRelay::Missing();
  if (why.empty()) return;
  const char* ci = std::getenv("CI");
  // FAIL returns from SetUp, so the skip below is reached only when CI is unset or empty.
  if (ci && *ci) FAIL() << why;
  GTEST_SKIP() << why;
}

}  // namespace qvtest
