#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace base {

// How LockFile waits for a lock held elsewhere.
struct LockWait {
  std::chrono::milliseconds poll{20};  // between tries
  // Called once when the lock has stayed taken for `patience`.
  std::chrono::milliseconds patience{0};
  std::function<void()> onLongWait;
};

// An exclusive advisory lock (flock) on a file, held while the object lives.
// The kernel releases it when the descriptor closes, however the process
// ends, so a lock is never left behind by a killed holder.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  // Releases the lock before the object goes away.
  void release();

 private:
  friend boost::asio::awaitable<Result<FileLock>> LockFile(Context ctx, std::string path, LockWait wait);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Makes path a folder only this user can use: missing, it is created with
// mode 0700 (missing parents too, also 0700); existing, it must be a real
// folder (not a link) owned by this user, and any group or other
// permission on it is taken away. Errors name the path.
Result<void> EnsurePrivateDir(const std::string& path);

// Opens the file at path (created with mode 0600 whatever the umask; an
// existing one must be a regular file owned by this user, not a link) and
// takes an exclusive lock on it. While another holder has it, tries again
// as `wait` says, without blocking the io thread, until ctx fires: then
// the cause ctx fired with. Other failures name the path.
boost::asio::awaitable<Result<FileLock>> LockFile(Context ctx, std::string path, LockWait wait);

}  // namespace base
