#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// A duration as people write it on a command line: a sequence of decimal
// numbers, each with an optional fraction and a unit ("ns", "us" or "µs",
// "ms", "s", "m", "h"), as in "3s", "1m30s", "1.5h" or "250ms", with an
// optional sign in front; "0" alone needs no unit. Fails with
// `invalid duration "…"`, `missing unit in duration "…"` or
// `unknown unit "…" in duration "…"`, or when the value does not fit in
// 64 bits of nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The same form back, shortest first: "0s", "850ms", "2.1s", "1m30s",
// "1h0m0s". ParseDuration reads it to the same value.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
