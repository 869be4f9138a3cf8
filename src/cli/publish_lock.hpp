#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "roundtable/pool.hpp"

namespace quorvell::cli {

// Publishing commands of one key on one machine take turns: the look-up that
// picks a free address and the publication there are one step, so that two
// of them never pick the same address. Commands of other keys never wait.

// How long a command waits for its turn: 30 s, or QUORVELL_LOCK_TIMEOUT
// seconds (a decimal number, 0 for no wait) when that is set.
base::Result<std::chrono::milliseconds> PublishLockTimeout();

// The folder of the lock files: $XDG_RUNTIME_DIR/quorvell when that is an
// absolute path, else $HOME/.cache/quorvell/locks.
base::Result<std::string> PublishLockDir();

// body, run while this process holds the lock of the pool's key: a file
// named by the public key in hex in the lock folder (made 0700, the file
// 0600). The wait ends with "another quorvell is publishing with this key:
// <lock path>" after the timeout; SIGINT or SIGTERM end it at once. Either
// way body does not run and nothing is sent.
PoolBody UnderPublishLock(PoolBody body);

}  // namespace quorvell::cli
