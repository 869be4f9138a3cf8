#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.hpp"
#include "base/secret_text.hpp"

namespace base {

// Why reading failed: the system call that failed and its errno, so that
// each caller words the failure its own way.
struct ReadFailure {
  const char* op;  // "open" or "read"
  int errnum;

  // "open /some/file: no such file or directory"
  Error onPath(std::string_view path) const;
};

template <typename T>
using ReadResult = tl::expected<T, ReadFailure>;

// Everything from fd's current offset to its end; interrupted calls are
// retried. fd stays open.
ReadResult<std::string> ReadAll(int fd);

// The same for bytes that are a secret: read into one buffer, which moves
// to a larger one (wiping the old) when the bytes do not fit, and wiped
// after a failure.
ReadResult<SecretText> ReadSecret(int fd);

// The whole file at path, as bytes.
ReadResult<std::string> ReadFile(const std::string& path);

}  // namespace base
