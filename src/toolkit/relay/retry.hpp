#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace toolkit {

// A failure that Do does not retry. It reads as Err, and unwrapping gives Err.
struct FatalError {
  base::Error Err;

  std::string Error() const { return Err.message(); }
  const base::Error& Unwrap() const { return Err; }
  // The value an operation fails with: it reads as Err, and Do recognises it
  // however many layers wrap it.
  operator base::Error() const;
};

// The FatalError somewhere in err's chain, if any.
std::optional<FatalError> FindFatal(const base::Error& err);

// The longest wait between two attempts.
inline constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(60);

// The wait after attempt i (counting from 0): baseDelay × 2^i, at most
// kMaxBackoff however large i is; a negative base delay counts as 0.
std::chrono::nanoseconds Backoff(std::chrono::nanoseconds baseDelay, int64_t i);

using RetryOperation = std::function<boost::asio::awaitable<base::Result<void>>(base::Context)>;

// Runs op until it succeeds, at most `attempts` times, waiting Backoff(i)
// after failed attempt i. Stops early when ctx fires ("retry cancelled: …"
// before an attempt, "retry cancelled during backoff: …" during a wait) or
// when op fails with a FatalError, whose Err is returned as it is. Otherwise
// the result is "failed after N attempts: <last error>"; with no attempts at
// all, op is never called and the text is "failed after 0 attempts".
boost::asio::awaitable<base::Result<void>> Do(base::Context ctx, int attempts, std::chrono::nanoseconds baseDelay,
                                              RetryOperation op);

}  // namespace toolkit
