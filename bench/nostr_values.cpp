// Costs of the Nostr values layer beside the physical floor measured in the
// same run: raw libsecp256k1 sign/verify and one OpenSSL SHA-256 of the same
// serialized bytes. The closing table prints the ratios against the targets.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "base/hex.hpp"
#include "nostr/wire/envelopes.hpp"
#include "nostr/event/event.hpp"
#include "nostr/event/keys.hpp"
#include "nostr/wire/filter.hpp"
#include "nostr/nip19/nip19.hpp"
#include "raw_sha256.hpp"

namespace {

const std::string kSecret = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";

// Repeats a paragraph of 187 bytes 22 times (4114 bytes), then cuts the result to exactly 4096.
// The quotes, backslash, newlines, tab and multi-byte characters give the JSON escaping and
// parsing code something to do. If the paragraph changes, check that the cut still falls between
// characters: it now comes right after an ASCII "- one".
std::string markdown4k() {
  const std::string para =
      "## On \"asynchronous\" roundtables\n\n"
      "Agents post *long* essays; replies thread under the anchor. Quotes \"like this\", a path C:\\tmp, "
      "caf\xc3\xa9 and \xe2\x80\x94 dashes, and a list:\n\n- one\n- two\n\t- nested\n\n";
  std::string out;
  while (out.size() < 4096) out += para;
  out.resize(4096);
  return out;
}

// Signs with kSecret, the same key the raw floors use. RawVerify and PairedReceivePath later
// decode PubKey, ID and Sig from the result, so the signing must come after every other field is
// set.
nostr::Event longForm() {
  nostr::Event ev;
  ev.Kind = 30023;
  ev.CreatedAt = 1765800000;
  std::string pk = *nostr::GetPublicKey(kSecret);
  ev.Tags = {
      {"d", "quorvell/2026-12-15/on-asynchronous-roundtables"},
      {"title", "On asynchronous roundtables"},
      {"a", "30023:" + pk + ":quorvell/2026-12-15/session", "wss://relay.example.com", "root"},
      {"a", "30023:" + pk + ":quorvell/2026-12-15/topic", "wss://relay.example.com", "reply"},
      {"t", "quorvell"},
      {"t", "quorvell-reply"},
      {"published_at", "1765800000"},
  };
  ev.Content = markdown4k();
  (void)ev.Sign(kSecret);
  return ev;
}

// Built and signed on first use, then shared read-only, so that the floors and the measured
// operations work on one input. Benchmarks that sign must take a copy.
const nostr::Event& event() {
  static const nostr::Event ev = longForm();
  return ev;
}

// The subscription id "1:" has to give serial 1, which is what receive() compares against; another
// id here would make every receive benchmark report a rejected event.
const std::string& message() {
  static const std::string msg = "[\"EVENT\",\"1:\"," + event().String() + "]";
  return msg;
}

// The canonical bytes of the event, made once: the floor hashes these.
std::string_view serialized() {
  static const std::string ser = event().Serialize();
  return ser;
}

// Must keep matching longForm(): kind 30023 and a "t" tag of "quorvell". A filter that missed
// would end receive() before the signature check.
nostr::Filters receiveFilters() {
  nostr::Filters filters(1);
  filters[0].Kinds = std::vector<int64_t>{30023};
  filters[0].Tags = {{"t", std::vector<std::string>{"quorvell"}}};
  filters[0].Limit = 500;
  return filters;
}

// What a relay session does per received EVENT: route by subscription id,
// parse, match the subscription's filters, check the signature.
bool receive(const std::string& msg, const nostr::Filters& filters) {
  auto serial = nostr::subIdToSerial(nostr::extractSubID(msg));
  auto env = nostr::ParseMessage(msg);
  if (!env) return false;
  // The cast is unchecked, so msg must be an EVENT message; message() is the one input used here.
  auto* ev = static_cast<nostr::EventEnvelope*>(env->get());
  // Short-circuit order puts the cheap tests first and the signature check last. An error from
  // CheckSignature counts as a rejection.
  return serial == 1 && filters.Match(ev->Event) && ev->Event.CheckSignature().value_or(false);
}

// One context is created on first use and kept until exit, so the timed loops do not pay for
// creating one per iteration.
const secp256k1_context* ctx() {
  static const secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

std::array<uint8_t, 32> secretBytes() {
  std::array<uint8_t, 32> sk;
  base::HexDecodeTo(kSecret, sk);
  return sk;
}

// Floor: one SHA-256 of the canonical bytes.
void RawSHA256(benchmark::State& state) {
  const std::string ser = event().Serialize();
  std::array<uint8_t, 32> h;
  for (auto _ : state) {
    RawSHA256Of(ser, h.data());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ser.size()));
}
BENCHMARK(RawSHA256);

// Floor: BIP-340 signing from the secret key bytes (key pair, then sign).
void RawSign(benchmark::State& state) {
  auto sk = secretBytes();
  std::array<uint8_t, 32> msg{};
  std::array<uint8_t, 64> sig;
  for (auto _ : state) {
    secp256k1_keypair kp;
    benchmark::DoNotOptimize(secp256k1_keypair_create(ctx(), &kp, sk.data()));
    // The null last argument means no auxiliary randomness, so the nonce follows from key and
    // message alone and no random source is timed.
    benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(ctx(), sig.data(), msg.data(), &kp, nullptr));
    // Gives the next iteration a different message; the byte wraps from 255 to 0, so 256 messages
    // take turns.
    msg[0]++;
  }
}
BENCHMARK(RawSign);

// Only the signature, with a key pair made once (no library does less).
void RawSignPrebuiltKeypair(benchmark::State& state) {
  auto sk = secretBytes();
  secp256k1_keypair kp;
  // After an error set before the loop, the loop below runs no iterations, so a bad key pair is
  // never used for signing.
  if (!secp256k1_keypair_create(ctx(), &kp, sk.data())) state.SkipWithError("bad key");
  std::array<uint8_t, 32> msg{};
  std::array<uint8_t, 64> sig;
  for (auto _ : state) {
    benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(ctx(), sig.data(), msg.data(), &kp, nullptr));
    msg[0]++;
  }
}
BENCHMARK(RawSignPrebuiltKeypair);

// Floor: verification from the 32-byte key and 64-byte signature.
void RawVerify(benchmark::State& state) {
  const nostr::Event& ev = event();
  std::array<uint8_t, 32> pk, id;
  std::array<uint8_t, 64> sig;
  base::HexDecodeTo(ev.PubKey, pk);
  base::HexDecodeTo(ev.ID, id);
  base::HexDecodeTo(ev.Sig, sig);
  for (auto _ : state) {
    secp256k1_xonly_pubkey xpk;
    // Parsing stays inside the loop because a verifier that starts from the 32-byte key has to
    // recover the curve point each time.
    benchmark::DoNotOptimize(secp256k1_xonly_pubkey_parse(ctx(), &xpk, pk.data()));
    // Verifies against the stored ID without hashing, which is why the closing table adds
    // RawSHA256 to this figure.
    benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(ctx(), sig.data(), id.data(), 32, &xpk));
  }
}
BENCHMARK(RawVerify);

void SerializeAndID(benchmark::State& state) {
  const nostr::Event& ev = event();
  for (auto _ : state) benchmark::DoNotOptimize(ev.GetID());
}
BENCHMARK(SerializeAndID);

void Sign(benchmark::State& state) {
  nostr::Event ev = event();
  for (auto _ : state) {
    // A new timestamp changes the serialized bytes and so the digest of each signature. The number
    // stays at ten digits, so the length hashed does not change.
    ev.CreatedAt++;
    benchmark::DoNotOptimize(ev.Sign(kSecret));
  }
}
BENCHMARK(Sign);

void CheckSignature(benchmark::State& state) {
  const nostr::Event& ev = event();
  for (auto _ : state) benchmark::DoNotOptimize(ev.CheckSignature());
}
BENCHMARK(CheckSignature);

void ParseMessage(benchmark::State& state) {
  const std::string& msg = message();
  for (auto _ : state) benchmark::DoNotOptimize(nostr::ParseMessage(msg));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(ParseMessage);

void ReceivePath(benchmark::State& state) {
  const std::string& msg = message();
  nostr::Filters filters = receiveFilters();
  for (auto _ : state) {
    if (!receive(msg, filters)) state.SkipWithError("event rejected");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(ReceivePath);

void NaddrEncode(benchmark::State& state) {
  const nostr::Event& ev = event();
  std::vector<std::string> relays{"wss://relay.example.com"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        nostr::nip19::EncodeEntity(ev.PubKey, 30023, "quorvell/2026-12-15/on-asynchronous-roundtables", relays));
  }
}
BENCHMARK(NaddrEncode);

void NaddrDecode(benchmark::State& state) {
  const nostr::Event& ev = event();
  // Encoded once before the loop, so only decoding is timed.
  std::string text = *nostr::nip19::EncodeEntity(ev.PubKey, 30023, "quorvell/2026-12-15/on-asynchronous-roundtables",
                                                 {"wss://relay.example.com"});
  for (auto _ : state) benchmark::DoNotOptimize(nostr::nip19::Decode(text));
}
BENCHMARK(NaddrDecode);

// Paired runs: each iteration times the floor and our operation back to
// back on the same input, so that load from other processes falls on both
// alike. The counters give the mean of each and their ratio.
template <typename Floor, typename Ours>
void paired(benchmark::State& state, Floor&& floor, Ours&& ours) {
  using clock = std::chrono::steady_clock;
  double floorNs = 0, oursNs = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    floor();
    // This reading both ends the floor and starts our operation, so nothing is left untimed
    // between the two.
    auto t1 = clock::now();
    ours();
    auto t2 = clock::now();
    floorNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    oursNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  double n = double(state.iterations());
  state.counters["floor_ns"] = floorNs / n;
  state.counters["ours_ns"] = oursNs / n;
  // A ratio of totals, not a mean of ratios: floors of 100 and 300 ns against 120 and 330 ns give
  // 450 / 400 = 1.125, where averaging 1.2 and 1.1 would give 1.15. Slow iterations therefore
  // weigh more.
  state.counters["ratio"] = oursNs / floorNs;
}

void PairedSign(benchmark::State& state) {
  auto sk = secretBytes();
  nostr::Event ev = event();
  std::array<uint8_t, 32> h;
  std::array<uint8_t, 64> sig;
  paired(
      state,
      [&] {
        // Key pair from the secret bytes, SHA-256 of the same serialized
        // bytes, BIP-340 signature of the digest.
        secp256k1_keypair kp;
        // Made anew in each iteration because Sign is also handed the bare secret, not a prepared
        // key pair.
        benchmark::DoNotOptimize(secp256k1_keypair_create(ctx(), &kp, sk.data()));
        std::string_view ser = serialized();
        RawSHA256Of(ser, h.data());
        benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(ctx(), sig.data(), h.data(), &kp, nullptr));
      },
      [&] { benchmark::DoNotOptimize(ev.Sign(kSecret)); });
}
BENCHMARK(PairedSign)->MinTime(2.0);

void PairedReceivePath(benchmark::State& state) {
  const nostr::Event& signedEv = event();
  std::array<uint8_t, 32> pk, h;
  std::array<uint8_t, 64> sig;
  base::HexDecodeTo(signedEv.PubKey, pk);
  base::HexDecodeTo(signedEv.Sig, sig);
  const std::string& msg = message();
  nostr::Filters filters = receiveFilters();
  paired(
      state,
      [&] {
        // Parse the key, hash the serialized bytes, verify.
        secp256k1_xonly_pubkey xpk;
        benchmark::DoNotOptimize(secp256k1_xonly_pubkey_parse(ctx(), &xpk, pk.data()));
        std::string_view ser = serialized();
        RawSHA256Of(ser, h.data());
        // Checks the digest just computed rather than the event's ID, so the hash is a real part
        // of the floor.
        benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(ctx(), sig.data(), h.data(), 32, &xpk));
      },
      [&] {
        if (!receive(msg, filters)) state.SkipWithError("event rejected");
      });
}
BENCHMARK(PairedReceivePath)->MinTime(2.0);

// Console output plus a closing table of ratios against the floor. CPU time,
// not wall time: on a shared machine preemption inflates wall time unevenly.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Called as results come in, with single runs and, under repetitions, aggregates as well. It
  // prints the usual rows through the base class and keeps the figures Finalize() needs.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (auto it = r.counters.find("ratio"); it != r.counters.end()) {
        bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
        if (r.run_type == Run::RT_Iteration || median) {
          // Keyed by the bare function name, without suffixes such as the minimum time. A later
          // run overwrites an earlier one, so a median reported after its repetitions is what
          // remains.
          paired_[r.run_name.function_name] = {double(r.counters.at("ours_ns")), double(r.counters.at("floor_ns")),
                                               double(it->second)};
        }
      }
      // With repetitions the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate) {
        // Other aggregates, such as mean and standard deviation, are passed over.
        if (r.aggregate_name == "median") ns_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      } else if (!medians_.count(r.run_name.function_name)) {
        // The adjusted time is in the benchmark's own unit. The closing table labels it ns, so the
        // benchmarks named there must keep the default unit.
        ns_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians_[r.run_name.function_name] = true;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!paired_.empty()) {
      std::printf("\n%-34s %10s %10s %8s %8s\n", "paired with the floor (wall)", "ns", "floor ns", "ratio", "target");
      for (const auto& [name, p] : paired_) {
        std::printf("%-34s %10.0f %10.0f %8.3f %8.2f %s\n", name.c_str(), p.ours, p.floor, p.ratio, 1.15,
                    p.ratio <= 1.15 ? "ok" : "OVER");
      }
    }
    // Zero stands for "did not run". The count() test keeps the lookup from inserting empty
    // entries into the map.
    auto get = [&](const char* n) { return ns_.count(n) ? ns_[n] : 0.0; };
    double sha = get("RawSHA256"), sign = get("RawSign"), verify = get("RawVerify");
    // Returning here also leaves out the ParseMessage row, although that row needs no floor.
    if (sha == 0 || sign == 0 || verify == 0) return;  // a filter left out the floor
    std::printf("\n%-34s %10s %10s %8s %8s\n", "CPU time against the floor", "ns", "floor ns", "ratio", "target");
    auto line = [&](const char* name, double floor, double target) {
      double v = get(name);
      if (v == 0) return;
      std::printf("%-34s %10.0f %10.0f %8.3f %8.2f %s\n", name, v, floor, v / floor, target,
                  v / floor <= target ? "ok" : "OVER");
    };
    // Receiving an event takes at least one hash and one verification, hence the sum. With 40000
    // ns and 3000 ns the floor is 43000 ns, and the target allows 49450 ns.
    line("ReceivePath", verify + sha, 1.15);
    line("CheckSignature", verify + sha, 1.15);
    line("Sign", sign + sha, 1.15);
    if (double p = get("ParseMessage"); p > 0) {
      // Bytes per nanosecond equal GB/s: 5000 bytes in 4000 ns is 1.25. More is better here, so
      // the test runs the other way from the ratio rows.
      double gbs = parseBytes_ / p;
      std::printf("%-34s %10.0f %10s %7.2f GB/s (target 1.00) %s\n", "ParseMessage of the EVENT", p, "-", gbs,
                  gbs >= 1.0 ? "ok" : "UNDER");
    }
  }

 private:
  struct Pair {
    double ours, floor, ratio;
  };
  std::map<std::string, double> ns_;
  // Names whose median has been seen; single runs no longer replace their entry in ns_.
  std::map<std::string, bool> medians_;
  std::map<std::string, Pair> paired_;
  // Has to be the size of the message that the ParseMessage benchmark parses, or the GB/s figure
  // is wrong.
  double parseBytes_ = double(message().size());
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize() has taken out the flags it knows, so anything left over is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Besides informing the reader, this builds the shared event and message before any benchmark
  // runs, which keeps their signing out of the timings.
  std::printf("EVENT message: %zu bytes, serialized event: %zu bytes\n", message().size(), event().Serialize().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

namespace {
// Registered during static initialization, so it runs with the others although it stands after
// main().
void SerializeOnly(benchmark::State& state) {
  const nostr::Event& ev = event();
  std::string buf;
  for (auto _ : state) {
    // Clearing keeps the capacity, so after the first pass the buffer need not grow and the loop
    // measures the writing itself.
    buf.clear();
    ev.SerializeTo(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(SerializeOnly);

void MarshalJSON(benchmark::State& state) {
  const nostr::Event& ev = event();
  for (auto _ : state) benchmark::DoNotOptimize(ev.MarshalJSON());
}
BENCHMARK(MarshalJSON);
}  // namespace
