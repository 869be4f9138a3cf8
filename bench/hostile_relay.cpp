// `quorvell sessions` as a whole process against relays that misbehave on
// purpose (the scripted test relay on a thread of its own, 127.0.0.1): its
// wall time against the deadline it must keep and its peak memory, which
// must stay under 100 MB whatever the relay sends.
//
//   build/bench/bench_hostile_relay
//
// Counters: wall_s (the command's whole run), deadline_s (the deadlines it
// must end within, plus 1 s), peak_MB (its largest resident set), status
// (its exit status); the label says how it ended, and whether it went past
// the deadline or over 100 MB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "nostr/relay/connection.hpp"
#include "nostr/relay/relay.hpp"
#include "support/relay_fixtures.hpp"
#include "support/run.hpp"
#include "support/test_relay.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using qvtest::RelayPeer;
using qvtest::TestRelay;

constexpr const char* kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";

// Session anchors as `sessions` asks for them, all different.
std::shared_ptr<std::vector<std::string>> anchors(int n) {
  auto out = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; i++) {
    nostr::Tags tags = {{"d", "quorvell/26-12-15/flood-" + std::to_string(i)}, {"t", "mirrowen"}};
    out->push_back(*qvtest::SignedEvent(1700000000 + i, std::string(1000, 'x'), 30023, tags).MarshalJSON());
  }
  return out;
}

// Matching events, one after another as fast as the socket takes them,
// never EOSE.
TestRelay::Script flood(std::shared_ptr<std::vector<std::string>> events) {
  return [events](RelayPeer p) -> asio::awaitable<void> {
    auto req = co_await p.expect("REQ", std::chrono::hours(1));
    if (!req) co_return;
    std::string id = qvtest::Quoted(*req, 1);
    bool sent = true;
    for (size_t i = 0; sent; i = (i + 1) % events->size())
      sent = co_await p.send("[\"EVENT\",\"" + id + "\"," + (*events)[i] + "]");
  };
}

// A valid message, then a frame whose length is written in a longer form
// than needed; the connection is then held open.
TestRelay::Script badFrame() {
  return [](RelayPeer p) -> asio::awaitable<void> {
    auto req = co_await p.expect("REQ");
    if (!req) co_return;
    co_await p.sendRaw(std::string("\x81\x05hello\x81\x7e\x00\x05hello", 16));
  };
}

// Takes the REQ and says nothing more, not even to the close frame.
TestRelay::Script silent() {
  return [](RelayPeer p) -> asio::awaitable<void> {
    p.pauseReading();
    co_await p.expect("REQ");
  };
}

struct Measured {
  double wall = 0;
  double peakMB = 0;
  int status = -1;
};

// Runs `sessions` with its standard error in errPath.
Measured runSessions(const std::string& url, const std::string& home, const std::string& key,
                     const std::string& errPath) {
  std::vector<std::string> args = {"sessions", "--relay", url, "--nsec-file", key};
  qvtest::RunOptions o;
  o.program = QUORVELL_BINARY;
  o.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  qvtest::ExecArrays exec(args, o);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  Measured m;
  int spawned = posix_spawn(&pid, exec.program(), &fa, nullptr, exec.argv(), exec.envp());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return m;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.peakMB = usage.ru_maxrss / 1024.0;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

void BM_SessionsAgainstHostileRelay(benchmark::State& state) {
  enum { Flood, FloodCompressed, BadFrame, Silent };
  const int kind = static_cast<int>(state.range(0));
  static const auto events = anchors(2000);
  TestRelay::Script script = kind == BadFrame ? badFrame() : kind == Silent ? silent() : flood(events);
  // The deadlines the command must keep: sessions asks three queries, one
  // after another, and each ends at the query deadline on a relay that never
  // ends its answer; a relay that does not answer the close frame adds the
  // close deadline; a connection that fails has no deadline of its own.
  // Plus 1 s.
  const nostr::RelayOptions defaults;
  const double query = std::chrono::duration<double>(defaults.queryTimeout).count();
  const double close = std::chrono::duration<double>(nostr::kCloseTimeout).count();
  const double deadline = (kind == BadFrame ? 0 : kind == Silent ? 3 * query + close : 3 * query) + 1;

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  TestRelay relay(io.get_executor(), script, TestRelay::Options{.tls = nullptr, .deflate = kind == FloodCompressed});
  std::thread thread([&] { io.run(); });
  qvtest::TempDir tmp;
  std::string home = tmp.mkdir("home");
  std::string key = tmp.write("key.nsec", std::string(kNsec) + "\n", 0600);
  const std::string errPath = tmp.path() + "/stderr";

  Measured m;
  for (auto _ : state) {
    m = runSessions(relay.url(), home, key, errPath);
    state.SetIterationTime(m.wall);
  }
  asio::post(io, [&] {
    relay.stop();
    io.stop();
  });
  thread.join();
  state.counters["wall_s"] = m.wall;
  state.counters["deadline_s"] = deadline;
  state.counters["peak_MB"] = m.peakMB;
  state.counters["status"] = m.status;
  // How the command ended: its error, or how much it wrote there.
  std::string err = qvtest::ReadFile(errPath);
  auto at = err.find("Error: ");
  std::string ending = at != std::string::npos ? err.substr(at, err.find('\n', at) - at)
                                               : std::to_string(std::count(err.begin(), err.end(), '\n')) + " lines on stderr";
  if (m.peakMB >= 100) ending = "OVER 100 MB; " + ending;
  if (m.wall > deadline) ending = "PAST THE DEADLINE; " + ending;
  state.SetLabel(ending);
}

}  // namespace

// Argument: the relay (0 = a flood of matching events, 1 = the same flood
// compressed, 2 = a malformed frame after a message, 3 = silence, even to the
// close frame).
BENCHMARK(BM_SessionsAgainstHostileRelay)
    ->ArgName("relay")
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK_MAIN();
