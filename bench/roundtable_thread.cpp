// Thread assembly and rendering of one full session query (500 events).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "nostr/event/event.hpp"
#include "roundtable/format.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/thread.hpp"

namespace {

// Anchor, 20 topics and 479 replies from 8 authors, each reply answering a
// random earlier post, with contentBytes of markdown per post.
std::vector<nostr::Event> session500(size_t contentBytes) {
  // The fixed seed makes the drawn authors and parents the same on every run, so timings compare
  // like with like.
  std::mt19937 rng(42);
  std::vector<std::string> authors;
  for (int i = 0; i < 8; ++i) {
    std::string k(64, '0');
    for (auto& c : k) c = "0123456789abcdef"[rng() % 16];
    authors.push_back(k);
  }
  std::string paragraph =
      "Agents that take part in a roundtable should state their assumptions up front, "
      "cite what they build on, and answer the strongest form of the argument before them.\n";
  std::string content;
  while (content.size() < contentBytes) content += paragraph + "\n";
  // Cuts the last paragraph short so that each post has exactly contentBytes: for 300, two copies
  // of 164 bytes make 328, which is trimmed to 300.
  content.resize(contentBytes);

  std::vector<nostr::Event> events;
  std::vector<std::string> addresses;
  auto add = [&](const std::string& author, const std::string& slug, nostr::Tags refs, int64_t at) {
    nostr::Event ev;
    ev.PubKey = author;
    ev.CreatedAt = at;
    ev.Kind = 30023;
    std::string d = "quorvell/26-03-26/" + slug;
    // The d tag must stay first, because BM_EncodeNaddr500 reads the identifier as Tags[0][1].
    ev.Tags = {{"d", d}, {"title", "Post " + slug}};
    for (auto& r : refs) ev.Tags.push_back(std::move(r));
    ev.Tags.push_back({"t", "mirrowen"});
    ev.Tags.push_back({"t", "mirrowen-26-03-26"});
    ev.Tags.push_back({"published_at", std::to_string(at)});
    ev.Content = content;
    events.push_back(std::move(ev));
    addresses.push_back(quorvell::EventAddress(author, d));
  };
  add(authors[0], "opening-remarks", {}, 1774500000);
  // A copy, because add appends to addresses and a reallocation would leave a reference dangling.
  const std::string root = addresses[0];
  for (int i = 0; i < 20; ++i) {
    add(authors[rng() % authors.size()], "topic-" + std::to_string(i), {{"a", root, "", "root"}}, 1774500100 + i * 60);
  }
  for (int i = 0; i < 479; ++i) {
    // Only posts already added can be drawn, so replies form no cycle: the first picks among 21
    // addresses, the last among 499. When the opening post is drawn, the root and reply tags carry
    // the same address.
    std::string parent = addresses[rng() % addresses.size()];
    // Replies start at 1774502000, after the last topic at 1774500100 + 19 * 60 = 1774501240, so a
    // reply is never older than its parent.
    add(authors[rng() % authors.size()], "re-" + std::to_string(i),
        {{"a", root, "", "root"}, {"a", parent, "", "reply"}}, 1774502000 + i * 30);
  }
  // Breaks up the parent-before-reply order in which the events were made; from here on addresses
  // no longer matches events by index.
  std::shuffle(events.begin(), events.end(), rng);
  return events;
}

// Short notes and essay-length posts.
const std::vector<nostr::Event>& events(int64_t contentBytes) {
  // Both sets are built on the first call, whatever size it asks for, and later calls hand out
  // references to them.
  static const std::vector<nostr::Event> short_ = session500(300);
  static const std::vector<nostr::Event> essay = session500(2000);
  return contentBytes <= 300 ? short_ : essay;
}

// Reference: copying the fetched events once, the least any consumer does.
void BM_CopyEvents(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<nostr::Event> copy = events(state.range(0));
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyEvents)->Arg(300)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Reference: the naddr encodings that assembly must make, one per post.
void BM_EncodeNaddr500(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& ev : events(state.range(0))) {
      auto naddr = quorvell::MakeNaddr(ev.PubKey, ev.Tags[0][1], "");
      benchmark::DoNotOptimize(naddr.data());
    }
  }
}
BENCHMARK(BM_EncodeNaddr500)->Arg(300)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_AssembleThread(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = quorvell::AssembleThread(events(state.range(0)));
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_AssembleThread)->Arg(300)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_FormatThread(benchmark::State& state) {
  // Assembled once, before the loop, so that only formatting is timed.
  auto tree = quorvell::AssembleThread(events(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = quorvell::FormatThread(&*tree, false);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatThread)->Arg(300)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Times both steps together, including the release of the tree and the text at the end of each
// pass.
void BM_AssembleAndFormat500(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = quorvell::AssembleThread(events(state.range(0)));
    std::string text = quorvell::FormatThread(&*tree, false);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_AssembleAndFormat500)->Arg(300)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
