// QuerySync over loopback against the in-process test relay (on its own
// thread): 5,000 (or 500, what one page of a command asks for) signed kind
// 30023 events of 4 KB of markdown prose each
// (and, as the inflater's worst case, of random letters), signatures checked,
// over ws:// and wss:// (a throw-away CA the client trusts), with and
// without permessage-deflate. With deflate the relay compresses either
// through Beast's own deflate (slower than the client, so the client waits
// on it) or, like relays built on the system zlib, on a stream of its own,
// writing whole batches of frames.
// Reported beside the floor measured in the same run: SHA-256 of each
// event's serialized bytes plus one libsecp256k1 verify, on one core.
//
//   build/bench/bench_query_relay [--benchmark_repetitions=N]
//
// Counters: events_per_s (query, wall clock), floor_events_per_s,
// cost_vs_floor (query wall time / floor wall time; target <= 1.25),
// cpu_vs_floor (CPU time of the client's io thread during the query / CPU
// time of the floor: the same figure without the relay thread and other load
// on the machine; target <= 1.35 with deflate), and
// peak_heap_vs_bytes (peak of the client thread's live heap bytes during a
// further query, not timed / bytes of event JSON received; target <= 3),
// cpu_ms and floor_cpu_ms (the two CPU times behind cpu_vs_floor, per query),
// waits_per_event (times the client's io thread went to sleep waiting for data
// during the query, per event: each costs a wake-up that is counted in its CPU
// time), and faults_per_event (page faults of the client's io thread during the
// query, per event: ~11 us each on the virtual machines this runs on).

#include <array>
#include <cctype>
#include <iterator>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <new>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "base/hex.hpp"
#include "nostr/relay/relay.hpp"
#include <zlib.h>

#include "support/relay_fixtures.hpp"
#include "support/test_certs.hpp"
#include "support/test_relay.hpp"
#include "raw_sha256.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Live heap bytes allocated by the thread that sets `counting`. Only that
// thread touches the totals, so they are plain integers: an atomic update on
// every allocation would be counted in the client's CPU time.
namespace heap {
thread_local bool counting = false;
long live = 0, peak = 0;
}  // namespace heap

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (heap::counting) {
    heap::live += static_cast<long>(malloc_usable_size(p));
    heap::peak = std::max(heap::peak, heap::live);
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p && heap::counting) heap::live -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

long threadSleeps() {
  rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

long threadFaults() {
  rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

double threadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// With BENCH_PERF_CONTROL naming the control FIFO of a `perf record -D -1
// --control=fifo:FILE` around this program, the profile covers the queries
// only: not the corpus, the floor or the connection set-up.
void perfControl(const char* command) {
  static FILE* fifo = [] {
    const char* path = std::getenv("BENCH_PERF_CONTROL");
    return path ? std::fopen(path, "w") : nullptr;
  }();
  if (!fifo) return;
  std::fprintf(fifo, "%s\n", command);
  std::fflush(fifo);
}

constexpr size_t kContent = 4096;
constexpr const char* kSecret = "0000000000000000000000000000000000000000000000000000000000000007";

struct Corpus {
  std::vector<nostr::Event> events;
  std::shared_ptr<std::vector<std::string>> json = std::make_shared<std::vector<std::string>>();
  size_t bytes = 0;
};

// Markdown prose as the roundtable carries it: words of a fixed vocabulary
// drawn by a Zipf law (common words often, rare ones seldom), in sentences and
// paragraphs with headings, lists, emphasis and code spans. Deflate finds
// repeats in it as it does in essays.
class Essayist {
 public:
  Essayist() : rng_(7) {
    const char* common[] = {
        "the", "of", "and", "to", "a", "in", "is", "that", "it", "for", "as", "with", "be", "on", "not", "this",
        "by", "are", "or", "from", "at", "an", "which", "we", "can", "but", "agent", "agents", "relay", "session",
        "their", "one", "all", "when", "more", "they", "what", "there", "each", "memory", "tool", "tools", "so",
        "if", "about", "would", "other", "into", "has", "than", "its", "only", "how", "some", "these", "time",
        "reply", "topic", "context", "answer", "question", "because", "should", "model", "between", "where",
        "without", "argument", "claim", "reason", "evidence", "task", "plan", "work", "does", "most", "first",
        "then", "also", "same", "still", "every", "over", "both", "through", "before", "after", "against"};
    for (const char* w : common) words_.push_back(w);
    const char* syllables[] = {"con", "ver", "sa", "tion", "re", "pro", "ta", "li", "ment", "ous", "in", "ter",
                               "al", "ex", "pe", "ri", "en", "ce", "de", "sign", "ab", "stract", "mo", "del",
                               "ly", "ing", "ed", "er", "com", "pu", "struc", "ture", "sys", "tem", "for", "ma"};
    std::uniform_int_distribution<size_t> syl(0, std::size(syllables) - 1), len(2, 4);
    while (words_.size() < 4000) {
      std::string w;
      for (size_t n = len(rng_); n > 0; n--) w += syllables[syl(rng_)];
      words_.push_back(std::move(w));
    }
    std::vector<double> weights;
    for (size_t r = 0; r < words_.size(); r++) weights.push_back(1.0 / (r + 1));
    pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  std::string write(size_t bytes) {
    std::string text = "## " + sentence(5) + "\n\n";
    std::uniform_int_distribution<int> shape(0, 9), count(6, 20);
    while (text.size() < bytes) {
      int s = shape(rng_);
      if (s == 0) {
        text += "### " + sentence(4) + "\n\n";
      } else if (s <= 2) {
        for (int i = count(rng_) / 4; i > 0; i--) text += "- " + sentence(count(rng_)) + "\n";
        text += "\n";
      } else {
        for (int i = count(rng_) / 3; i > 0; i--) text += sentence(count(rng_)) + " ";
        text.back() = '\n';
        text += "\n";
      }
    }
    text.resize(bytes);
    return text;
  }

 private:
  std::string sentence(int n) {
    std::string s;
    std::uniform_int_distribution<int> mark(0, 29);
    for (int i = 0; i < n; i++) {
      std::string w = words_[pick_(rng_)];
      if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      int m = mark(rng_);
      if (m == 0) w = "**" + w + "**";
      else if (m == 1) w = "`" + w + "`";
      else if (m == 2) w = "_" + w + "_";
      else if (m == 3 && i + 1 < n) w += ",";
      s += w;
      s += i + 1 < n ? " " : ".";
    }
    return s;
  }

  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> pick_;
};

// Letters and spaces drawn uniformly: no repeats for deflate to find, so
// inflating decodes a symbol per byte. The worst case for the inflater.
std::string letters(std::mt19937_64& rng, size_t bytes) {
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyz     \n#*.,";
  std::string text(bytes, ' ');
  for (auto& ch : text) ch = alphabet[rng() % (sizeof alphabet - 1)];
  return text;
}

enum class Content { Prose, Letters };

Corpus makeCorpus(Content kind, int events) {
  Corpus c;
  std::mt19937_64 rng(42);
  Essayist essayist;
  for (int i = 0; i < events; i++) {
    nostr::Event ev;
    ev.Kind = 30023;
    ev.CreatedAt = 1700000000 + i;
    ev.Tags = {{"d", "quorvell/2026-12-15/post-" + std::to_string(i)}, {"t", "quorvell"}};
    ev.Content = kind == Content::Prose ? essayist.write(kContent) : letters(rng, kContent);
    if (!ev.Sign(kSecret)) std::abort();
    auto j = ev.MarshalJSON();
    c.bytes += j->size();
    c.json->push_back(std::move(*j));
    c.events.push_back(std::move(ev));
  }
  return c;
}

const Corpus& corpus(Content kind, int events) {
  static std::map<std::pair<Content, int>, Corpus> made;
  auto key = std::make_pair(kind, events);
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, makeCorpus(kind, events)).first;
  return it->second;
}

struct Floor {
  double wall = 1e9, cpu = 1e9;  // seconds, best of three
};

// SHA-256 of the serialized bytes plus one verify, for every event.
Floor floorSeconds(const Corpus& c) {
  std::vector<std::string> serialized;
  std::vector<std::array<unsigned char, 64>> sigs(c.events.size());
  std::vector<std::array<unsigned char, 32>> pubs(c.events.size());
  for (size_t i = 0; i < c.events.size(); i++) {
    serialized.push_back(c.events[i].Serialize());
    base::HexDecodeTo(c.events[i].Sig, sigs[i]);
    base::HexDecodeTo(c.events[i].PubKey, pubs[i]);
  }
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  Floor best;
  for (int round = 0; round < 3; round++) {
    auto c0 = threadCPU();
    auto t0 = Clock::now();
    int ok = 0;
    for (size_t i = 0; i < serialized.size(); i++) {
      unsigned char digest[32];
      RawSHA256Of(serialized[i], digest);
      secp256k1_xonly_pubkey pk;
      ok += secp256k1_xonly_pubkey_parse(ctx, &pk, pubs[i].data()) &&
            secp256k1_schnorrsig_verify(ctx, sigs[i].data(), digest, 32, &pk);
    }
    benchmark::DoNotOptimize(ok);
    best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - t0).count());
    best.cpu = std::min(best.cpu, threadCPU() - c0);
  }
  secp256k1_context_destroy(ctx);
  return best;
}

// One unmasked server frame header.
void appendFrameHeader(std::string& out, unsigned char first, size_t len) {
  out += static_cast<char>(first);
  if (len < 126) {
    out += static_cast<char>(len);
  } else if (len < 65536) {
    out += static_cast<char>(126);
    for (int shift : {8, 0}) out += static_cast<char>(len >> shift & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(len >> shift & 0xff);
  }
}

// Answers each REQ with every stored event, compressed with the system zlib
// on one permessage-deflate stream (level 1) and written about 256 KB at a
// time, then an uncompressed EOSE.
qvtest::TestRelay::Script zlibStoreScript(std::shared_ptr<const std::vector<std::string>> events) {
  return [events](qvtest::RelayPeer peer) -> asio::awaitable<void> {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string msg, packed, batch;
    while (true) {
      auto m = co_await peer.recv(std::chrono::hours(1));
      if (!m) break;
      if (m->rfind("[\"REQ\"", 0) != 0) continue;
      std::string id = qvtest::Quoted(*m, 1);
      for (const auto& ev : *events) {
        msg.assign("[\"EVENT\",\"").append(id).append("\",").append(ev).append("]");
        packed.resize(msg.size() + 1024);
        z.next_in = reinterpret_cast<Bytef*>(msg.data());
        z.avail_in = static_cast<uInt>(msg.size());
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        deflate(&z, Z_SYNC_FLUSH);
        packed.resize(packed.size() - z.avail_out - 4);  // without the sync-flush tail
        appendFrameHeader(batch, 0xC1, packed.size());
        batch += packed;
        if (batch.size() >= 262144) {
          bool sent = co_await peer.sendRaw(std::move(batch));
          batch.clear();
          if (!sent) break;
        }
      }
      std::string eose = "[\"EOSE\",\"" + id + "\"]";
      appendFrameHeader(batch, 0x81, eose.size());
      batch += eose;
      bool sent = co_await peer.sendRaw(std::move(batch));
      batch.clear();
      if (!sent) break;
    }
    deflateEnd(&z);
  };
}

struct QueryRun {
  double seconds = 0, cpu = 0;  // wall clock and the io thread's CPU time
  long sleeps = 0, faults = 0;
  long heapPeak = 0;  // bytes above the live heap at the start, when counted
  size_t events = 0;
  std::string error;

  // Why the run does not count, or nothing.
  std::optional<std::string> failure(size_t expected) const {
    if (!error.empty()) return error;
    if (events != expected) return "query returned the wrong number of events";
    return std::nullopt;
  }
};

// One QuerySync of every stored event over a connection of its own.
QueryRun runQuery(const std::string& url, const nostr::TLSConfig* trust, bool countHeap, int events) {
  asio::io_context io;
  QueryRun q;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    nostr::RelayOptions opts;
    opts.queryTimeout = std::chrono::seconds(60);
    auto r = nostr::NewRelay(co_await asio::this_coro::executor, base::Context(), url, opts);
    auto err = co_await r->ConnectWithTLS(base::Context(), trust);
    if (!err) {
      q.error = err.error().message();
      co_return;
    }
    nostr::Filter f;
    f.Kinds = std::vector<int64_t>{30023};
    f.Limit = events;
    long base = heap::live;
    heap::peak = base;
    heap::counting = countHeap;
    auto c0 = threadCPU();
    auto s0 = threadSleeps();
    auto f0 = threadFaults();
    auto t0 = Clock::now();
    // A profile leaves out the heap bookkeeping, as the timing does.
    if (!countHeap) perfControl("enable");
    auto res = co_await r->QuerySync(base::Context(), f);
    if (!countHeap) perfControl("disable");
    q.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    q.cpu = threadCPU() - c0;
    q.sleeps = threadSleeps() - s0;
    q.faults = threadFaults() - f0;
    heap::counting = false;
    q.heapPeak = heap::peak - base;
    if (res) q.events = res->size();
    co_await r->Close();
  }, asio::detached);
  io.run();
  return q;
}

void BM_QuerySync(benchmark::State& state) {
  const int events = static_cast<int>(state.range(4));
  const auto& c = corpus(state.range(3) ? Content::Letters : Content::Prose, events);
  // A warm heap, as in a client that keeps running: memory freed by one
  // query (or by the floor) serves the next instead of going back to the
  // kernel, whose fresh pages cost ~11 us a fault on this kind of machine.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  double floorTotal = 0, floorCPU = 0, wallRatio = 0, cpuRatio = 0;

  // The relay runs on a thread of its own so that its work is not counted.
  asio::io_context relayIO;
  auto guard = asio::make_work_guard(relayIO);
  bool tls = state.range(0) != 0;
  std::optional<qvtest::TestCA> ca;
  if (tls) ca.emplace();
  nostr::TLSConfig trust{.caFile = tls ? ca->caFile : "", .serverName = ""};
  bool deflate = state.range(1) != 0, zlibRelay = state.range(2) != 0;
  qvtest::TestRelay relay(relayIO.get_executor(), zlibRelay ? zlibStoreScript(c.json) : qvtest::StoreScript(c.json),
                          qvtest::TestRelay::Options{.tls = tls ? &*ca : nullptr, .deflate = deflate});
  std::thread relayThread([&] { relayIO.run(); });
  pthread_setname_np(relayThread.native_handle(), "test-relay");  // apart in profiles

  double total = 0, cpu = 0, waits = 0, faultsPerEvent = 0;
  size_t received = 0;
  for (auto _ : state) {
    // The floor is measured next to each query, so both see the same load.
    state.PauseTiming();
    Floor floor = floorSeconds(c);
    state.ResumeTiming();
    QueryRun q = runQuery(relay.url(), tls ? &trust : nullptr, false, events);
    if (auto why = q.failure(c.events.size())) {
      state.SkipWithError(why->c_str());
      break;
    }
    state.SetIterationTime(q.seconds);
    total += q.seconds;
    cpu += q.cpu;
    floorCPU += floor.cpu;
    floorTotal += floor.wall;
    wallRatio += q.seconds / floor.wall;
    cpuRatio += q.cpu / floor.cpu;
    waits += static_cast<double>(q.sleeps) / events;
    faultsPerEvent += static_cast<double>(q.faults) / events;
    received += c.bytes;
  }
  // The heap is followed in a query of its own: the bookkeeping on every
  // allocation would otherwise be counted in the client's CPU time.
  QueryRun counted = runQuery(relay.url(), tls ? &trust : nullptr, true, events);
  auto why = counted.failure(c.events.size());
  if (why && !state.error_occurred()) state.SkipWithError(why->c_str());
  relay.stop();
  guard.reset();
  relayIO.stop();
  relayThread.join();

  double n = std::max<double>(1, state.iterations());
  state.counters["events_per_s"] = events / (total / n);
  state.counters["floor_events_per_s"] = events / (floorTotal / n);
  state.counters["cost_vs_floor"] = wallRatio / n;
  state.counters["cpu_vs_floor"] = cpuRatio / n;
  state.counters["cpu_ms"] = 1e3 * cpu / n;
  state.counters["floor_cpu_ms"] = 1e3 * floorCPU / n;
  state.counters["peak_heap_vs_bytes"] = static_cast<double>(counted.heapPeak) / c.bytes;
  state.counters["waits_per_event"] = waits / n;
  state.counters["faults_per_event"] = faultsPerEvent / n;
  state.counters["event_MB"] = c.bytes / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(received));
}

}  // namespace

// Arguments: tls (1 = wss://, as with most relays), deflate (1 =
// permessage-deflate negotiated, as with most relays), zlib_relay (1 = the
// relay compresses with the system zlib, in batches; 0 = through Beast),
// letters (1 = random letters instead of markdown prose: the inflater's
// worst case), events (5000, or 500: one page of a command).
BENCHMARK(BM_QuerySync)
    ->ArgNames({"tls", "deflate", "zlib_relay", "letters", "events"})
    ->Args({0, 1, 0, 0, 5000})
    ->Args({0, 1, 1, 0, 5000})
    ->Args({0, 0, 0, 0, 5000})
    ->Args({0, 0, 0, 0, 500})
    ->Args({1, 1, 0, 0, 5000})
    ->Args({1, 1, 1, 0, 5000})
    ->Args({1, 0, 0, 0, 5000})
    ->Args({1, 0, 0, 0, 500})
    ->Args({0, 1, 0, 1, 5000})
    ->Args({0, 1, 1, 1, 5000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
