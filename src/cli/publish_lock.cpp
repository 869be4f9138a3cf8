#include "cli/publish_lock.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/context.hpp"
#include "base/file_lock.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "cli/signal_cancel.hpp"
#include "toolkit/log/logger.hpp"

namespace quorvell::cli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kDefaultWait = 30s;
// Short enough that a turn passes on quickly, long enough to cost nothing.
constexpr std::chrono::milliseconds kPoll = 20ms;
// A turn among commands started together passes unremarked; a longer wait
// is explained once.
constexpr std::chrono::milliseconds kPatience = 1s;

// Unset and empty variables both come back as "", so callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::LockWait lockWait(const std::string& path) {
  base::LockWait w;
  w.poll = kPoll;
  w.patience = kPatience;
  w.onLongWait = [path] {
    toolkit::DefaultLogger()->Info("waiting for another quorvell publishing with this key", {{"lock", path}});
  };
  return w;
}

asio::awaitable<base::Result<void>> runLocked(Pool& pool, PoolBody body) {
  auto timeout = PublishLockTimeout();
  if (!timeout) co_return tl::unexpected(timeout.error());
  // The lock is named by the key itself, never by text from outside.
  auto pubkey = pool.PubkeyHex();
  if (!pubkey) co_return tl::unexpected(pubkey.error());
  auto dir = PublishLockDir();
  if (!dir) co_return tl::unexpected(dir.error());
  if (auto made = base::EnsurePrivateDir(*dir); !made) co_return base::FailWrap("publishing lock", made.error());
  const std::string path = base::JoinPath(*dir, *pubkey);

  auto ex = co_await asio::this_coro::executor;
  const std::string busy = "another quorvell is publishing with this key: " + path;
  base::Context wait = base::Context().WithTimeout(ex, *timeout, base::Error(busy));
  SignalCancel signals(ex, wait);
  auto lock = co_await base::LockFile(wait, path, lockWait(path));
  signals.release();
  if (!lock) {
    if (!wait.done()) co_return base::FailWrap("publishing lock", lock.error());
    if (*wait.err() == base::DeadlineExceeded()) co_return base::Fail(busy);
    co_return base::Fail("interrupted while waiting for " + path);
  }
  co_return co_await body(pool);
}

}  // namespace

base::Result<std::chrono::milliseconds> PublishLockTimeout() {
  const std::string text = env("QUORVELL_LOCK_TIMEOUT");
  if (text.empty()) return kDefaultWait;
  char* end = nullptr;
  double secs = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "30s" is refused, as are infinities, NaN, negatives and
  // anything above 86400.
  if (end != text.c_str() + text.size() || !std::isfinite(secs) || secs < 0 || secs > 86400)
    return base::Fail("QUORVELL_LOCK_TIMEOUT must be a number of seconds, got " + base::Quote(text));
  // Rounded to the nearest millisecond: "0.25" gives 250.
  return std::chrono::milliseconds(std::llround(secs * 1000));
}

base::Result<std::string> PublishLockDir() {
  // An unset or relative value falls through to HOME.
  if (std::string runtime = env("XDG_RUNTIME_DIR"); base::IsAbsPath(runtime))
    return base::JoinPath(runtime, "quorvell");
  if (std::string home = env("HOME"); !home.empty()) return base::JoinPath(home, ".cache/quorvell/locks");
  return base::Fail("publishing lock: neither XDG_RUNTIME_DIR nor HOME is set");
}

PoolBody UnderPublishLock(PoolBody body) {
  return [body = std::move(body)](Pool& pool) { return runLocked(pool, body); };
}

}  // namespace quorvell::cli
