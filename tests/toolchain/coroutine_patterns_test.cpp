// The coroutine patterns that compilers have been known to get wrong, each
// run on an Asio io_context as the program's coroutines are, in a child
// process of its own (a miscompiled pattern may crash), with a probe that
// counts its constructions and destructions: every object made must be
// destroyed exactly once, and hold the value it was made with. A pattern
// that this compiler gets wrong is expected to fail here, so that the house
// rule against it is dropped when a compiler gets it right.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;

struct Counts {
  int made = 0;
  int gone = 0;
  int bad = 0;  // destroyed twice, or read after destruction
};
Counts counts;

// A class type with a non-trivial destructor whose state shows misuse.
class Probe {
 public:
  Probe(int v = 7) : v_(v), text_(std::to_string(v)) { ++counts.made; }
  Probe(const Probe& o) : v_(o.value()), text_(o.text_) { ++counts.made; }
  Probe(Probe&& o) noexcept : v_(o.value()), text_(std::move(o.text_)) { ++counts.made; }
  Probe& operator=(const Probe&) = default;
  ~Probe() {
    if (alive_ != kAlive) ++counts.bad;
    alive_ = 0;
    ++counts.gone;
  }
  int value() const {
    if (alive_ != kAlive) ++counts.bad;
    return v_;
  }

 private:
  static constexpr unsigned kAlive = 0x600dcafe;
  unsigned alive_ = kAlive;
  int v_;
  std::string text_;
};

// Gives the io_context a turn, so that the coroutine really suspends.
asio::awaitable<void> yieldOnce() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<int> valueOf(const Probe& p) {
  co_await yieldOnce();
  co_return p.value();
}

asio::awaitable<bool> isSeven(Probe p) {
  co_await yieldOnce();
  co_return p.value() == 7;
}

// Runs body on a fresh io_context and ends the process: status 0 when the
// result and the probe's books are right, 1 otherwise (with what was wrong
// on standard error).
template <typename Body>
[[noreturn]] void runAndExit(Body body, int want) {
  counts = {};
  asio::io_context io;
  std::optional<int> got;
  asio::co_spawn(io, body(), [&](std::exception_ptr, int r) { got = r; });
  io.run();
  bool ok = got == want && counts.bad == 0 && counts.made == counts.gone;
  std::fprintf(stderr, "result %d (want %d), made %d, destroyed %d, misused %d\n", got.value_or(-1), want, counts.made,
               counts.gone, counts.bad);
  std::_Exit(ok ? 0 : 1);
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
bool failed(int status) { return !succeeded(status); }

// Expects body to run right in a child, or to go wrong where this compiler
// is known to get the pattern wrong.
template <typename Body>
void runAndCount(Body body, int want, bool brokenHere = false) {
  if (brokenHere) {
    EXPECT_EXIT(runAndExit(body, want), failed, "") << "the compiler gets this right now: drop the house rule";
  } else {
    EXPECT_EXIT(runAndExit(body, want), succeeded, "");
  }
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr bool kGcc12 = true;
#else
constexpr bool kGcc12 = false;
#endif

// A defaulted argument of class type.
asio::awaitable<int> withDefault(Probe p = Probe(5)) {
  co_await yieldOnce();
  co_return p.value();
}

asio::awaitable<int> withBracedDefault(Probe p = {}, std::string s = "abc") {
  co_await yieldOnce();
  co_return p.value() + static_cast<int>(s.size());
}

TEST(CoroutinePatterns, DefaultedClassTypeArgument) {
  runAndCount([]() -> asio::awaitable<int> { co_return co_await withDefault(); }, 5);
  runAndCount([]() -> asio::awaitable<int> { co_return co_await withBracedDefault(); }, 10);
  runAndCount([]() -> asio::awaitable<int> { co_return co_await withBracedDefault(Probe(1)); }, 4);
}

// Shaped like a filter: optional lists and a map of them.
struct Query {
  std::optional<std::vector<Probe>> probes;
  std::optional<std::vector<int64_t>> kinds;
  std::map<std::string, std::optional<std::vector<std::string>>, std::less<>> tags;
  int limit = 0;
};

asio::awaitable<int> total(std::vector<Query> queries) {
  co_await yieldOnce();
  int sum = 0;
  for (const auto& q : queries) {
    for (const auto& p : *q.probes) sum += p.value();
    sum += static_cast<int>(q.kinds->size() + q.tags.size()) + q.limit;
  }
  co_return sum;
}

TEST(CoroutinePatterns, BracedListInsideACoroutine) {
  runAndCount(
      []() -> asio::awaitable<int> {
        std::vector<Probe> probes{Probe(1), Probe(2), Probe(3)};
        co_await yieldOnce();
        int sum = 0;
        for (const auto& p : probes) sum += p.value();
        co_return sum;
      },
      6);
  runAndCount(
      []() -> asio::awaitable<int> {
        std::string name = "n";
        co_await yieldOnce();
        std::vector<Query> queries{{.probes = std::vector<Probe>{Probe(1), Probe(2)},
                                    .kinds = {{30023}},
                                    .tags = {{"d", std::vector<std::string>{name}}},
                                    .limit = 5}};
        co_return co_await total(std::move(queries));
      },
      10);
}

TEST(CoroutinePatterns, BracedListOfTemporariesAcrossASuspension) {
  runAndCount(
      []() -> asio::awaitable<int> {
        int sum = 0;
        for (const Probe& p : {Probe(1), Probe(2)}) sum += co_await valueOf(p);
        co_return sum;
      },
      3);
}

struct Two {
  Probe a;
  Probe b;
};

struct ProbeAndInt {
  Probe a;
  int b;
};

// g++ 12 frees what it never allocated when a braced list that builds a
// class type holds a co_await, whatever the awaited value's type. A braced
// std::initializer_list in the same expression as a co_await (as the
// awaited call's argument, or holding the co_await) it does not compile at
// all ("array used as initializer"), so that form cannot be tried here.
TEST(CoroutinePatterns, CoAwaitInsideABracedList) {
  runAndCount(
      []() -> asio::awaitable<int> {
        Two two{Probe(3), co_await valueOf(Probe(4))};
        co_return two.a.value() + two.b.value();
      },
      7, kGcc12);
  runAndCount(
      []() -> asio::awaitable<int> {
        Probe three(3);
        ProbeAndInt x{three, co_await valueOf(Probe(4))};
        co_return x.a.value() + x.b;
      },
      7, kGcc12);
  // The same values awaited first, then braced: right everywhere.
  runAndCount(
      []() -> asio::awaitable<int> {
        int four = co_await valueOf(Probe(4));
        Two two{Probe(3), Probe(four)};
        co_return two.a.value() + two.b.value();
      },
      7);
}

TEST(CoroutinePatterns, ClassTypeTemporaryInACondition) {
  runAndCount(
      []() -> asio::awaitable<int> {
        int n = 0;
        co_await yieldOnce();
        if (Probe(4).value() == 4) ++n;
        while (Probe(n).value() < 3) ++n;
        co_await yieldOnce();
        co_return n;
      },
      3);
}

TEST(CoroutinePatterns, CoAwaitInsideACondition) {
  runAndCount(
      []() -> asio::awaitable<int> {
        int n = 0;
        if (co_await valueOf(Probe(4)) == 4) ++n;
        if (co_await isSeven(Probe())) ++n;
        while (co_await valueOf(Probe(n)) < 5) ++n;
        co_return n;
      },
      5);
  runAndCount(
      []() -> asio::awaitable<int> {
        int n = 0;
        if (co_await isSeven(Probe()) && Probe(2).value() == 2) ++n;
        co_return n;
      },
      1);
}

// g++ 12 frees what it never allocated when the condition of ?: holds a
// co_await and its operands are of class type.
TEST(CoroutinePatterns, CoAwaitInTheConditionOfAConditionalExpression) {
  runAndCount(
      []() -> asio::awaitable<int> {
        Probe chosen = co_await isSeven(Probe(1)) ? Probe(10) : Probe(20);
        co_return chosen.value();
      },
      20, kGcc12);
  runAndCount(
      []() -> asio::awaitable<int> {
        int chosen = co_await isSeven(Probe(1)) ? 10 : 20;
        co_return chosen;
      },
      20);
}

// GoogleTest's assertions put their argument inside a condition, next to
// temporaries of class type.
TEST(CoroutinePatterns, CoAwaitInsideAnAssertion) {
  runAndCount(
      []() -> asio::awaitable<int> {
        int n = 0;
        EXPECT_EQ(co_await valueOf(Probe(9)), 9);
        EXPECT_TRUE(co_await isSeven(Probe()));
        if (!::testing::Test::HasFailure()) n = 1;
        co_return n;
      },
      1);
}

}  // namespace
