/*
 * Prepares private folders and takes exclusive locks on private files. Both entry points open the
 * path first, refusing a link as its last element, and then check type, owner and mode on the open
 * descriptor. LockFile polls for the lock between timer waits that the context can cut short.
 */
#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/oserror.hpp"

namespace base {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// mkdir -p with mode 0700 for what it makes; an existing element is left as it is.
Result<void> makeMissing(const std::string& path) {
  // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b". On the last round slash
  // is npos and substr takes the whole path.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty()) {
      // chmod as well: under a umask such as 0277 a new folder could not
      // take the next one.
      if (::mkdir(part.c_str(), 0700) == 0)
        ::chmod(part.c_str(), 0700);
      else if (errno != EEXIST)
        return Fail(OsError("mkdir", part, errno));
    }
    if (slash == std::string::npos) return Result<void>();
  }
}

// The checks run on the descriptor actually opened, so nothing swapped in
// after a look at the path can slip by.
Result<void> checkOwned(int fd, const std::string& path, mode_t type, mode_t mode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  if ((st.st_mode & S_IFMT) != type)
    return Fail(path + (type == S_IFDIR ? " is not a folder" : " is not a regular file"));
  if (st.st_uid != ::geteuid()) return Fail(path + " belongs to another user");
  // A umask of 0277 would leave a new 0600 file at 0400; this brings it back to 0600, and narrows
  // an existing 0644 one likewise.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return Fail(OsError("chmod", path, errno));
  return Result<void>();
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Without this the old descriptor would be overwritten, and its lock would stay held with
    // nobody to close it.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // fd_ becomes -1 before the close, so a second release() or the destructor cannot close a number
  // the system has since given to another file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> EnsurePrivateDir(const std::string& path) {
  if (auto made = makeMissing(path); !made) return made;
  int fd = openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return Fail(path + " is not a folder");
    return Fail(OsError("open", path, errno));
  }
  auto checked = checkOwned(fd, path, S_IFDIR, 0700);
  ::close(fd);
  return checked;
}

asio::awaitable<Result<FileLock>> LockFile(Context ctx, std::string path, LockWait wait) {
  int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) co_return Fail(path + " is not a regular file");
    co_return Fail(OsError("open", path, errno));
  }
  // From here on the descriptor belongs to lock, so each early return below closes it.
  FileLock lock(fd);
  if (auto checked = checkOwned(fd, path, S_IFREG, 0600); !checked) co_return tl::unexpected(checked.error());
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return std::move(lock);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) co_return Fail(OsError("flock", path, errno));
    // Tested after the attempt, so a free lock is taken even when ctx has already fired.
    if (ctx.done()) co_return Fail(*ctx.cause());
    // With a patience of 0 the callback runs after the first failed try.
    if (!told && std::chrono::steady_clock::now() - start >= wait.patience) {
      told = true;
      if (wait.onLongWait) wait.onLongWait();
    }
    asio::steady_timer timer(ex, wait.poll);
    // Whichever ends first cancels the other. as_tuple turns the timer's cancellation into a value
    // instead of an exception; a fired ctx is then noticed in the next round, after one more try.
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.wait());
  }
}

}  // namespace base
