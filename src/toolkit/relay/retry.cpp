#include "toolkit/relay/retry.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace toolkit {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kFatalKind = "toolkit.fatal";
}

FatalError::operator base::Error() const { return base::Error::Marked(std::string(kFatalKind), Err); }

std::optional<FatalError> FindFatal(const base::Error& err) {
  const base::Error* marker = err.findMarked(kFatalKind);
  if (!marker || !marker->unwrap()) return std::nullopt;
  return FatalError{*marker->unwrap()};
}

std::chrono::nanoseconds Backoff(std::chrono::nanoseconds baseDelay, int64_t i) {
  const int64_t base = baseDelay.count();
  const int64_t cap = kMaxBackoff.count();
  if (base <= 0) return std::chrono::nanoseconds(0);
  if (i < 0) i = 0;
  // Doubling past the cap, or shifting by the width of the type, would
  // overflow: any such delay is the cap.
  if (i >= 62 || base > (cap >> i)) return kMaxBackoff;
  return std::chrono::nanoseconds(base << i);
}

asio::awaitable<base::Result<void>> Do(base::Context ctx, int attempts, std::chrono::nanoseconds baseDelay,
                                       RetryOperation op) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<base::Error> last;
  for (int i = 0; i < attempts; i++) {
    if (ctx.done()) co_return base::FailWrap("retry cancelled", *ctx.err());
    auto r = co_await op(ctx);
    if (r) co_return r;
    if (auto fatal = FindFatal(r.error())) co_return tl::unexpected(fatal->Err);
    last = std::move(r.error());
    if (i == attempts - 1) break;
    asio::steady_timer timer(ex, Backoff(baseDelay, i));
    auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.wait());
    if (first.index() == 1) co_return base::FailWrap("retry cancelled during backoff", *ctx.err());
  }
  if (!last) co_return base::Fail("failed after 0 attempts");
  co_return base::FailWrap("failed after " + std::to_string(attempts) + " attempts", *last);
}

}  // namespace toolkit
