#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/context.hpp"
#include "base/file_lock.hpp"
#include "support/async_test.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
    // result is read back from the same string.
    std::string tmpl = (fs::temp_directory_path() / "base-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The umask belongs to the whole process and would leak into later tests if it were not put
  // back.
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  void setUmask(mode_t m) { ::umask(m); }

  fs::path dir_;
  // umask returns the previous mask, so this initialiser both sets a known 022 and remembers what
  // to restore.
  mode_t oldMask_ = ::umask(022);
};

// Uses lstat, so a link would report its own mode and not its target's. A missing path gives 0,
// which no check here expects.
mode_t modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A holder of its own: flock locks belong to an open file description, so
// a second open in this process contends like another process would.
struct Holder {
  int fd;
  explicit Holder(const std::string& p) : fd(::open(p.c_str(), O_RDWR | O_CREAT, 0600)) {
    // LOCK_NB makes a lock that is already taken fail the check at once instead of hanging the
    // test.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~Holder() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    // Closing the descriptor drops the lock. Clearing the number keeps the destructor from closing
    // it again after an explicit release, when it might already belong to another file.
    fd = -1;
  }
};

TEST_F(FileLockTest, PrivateDirIsMadeOrTightenedWhateverTheUmask) {
  setUmask(0277);  // would leave a new folder without write permission
  const std::string nested = path("a/b/locks");
  ASSERT_TRUE(base::EnsurePrivateDir(nested));
  // Each level created on the way must be private, not just the last. Under this umask a plain
  // mkdir with 0777 would leave 0500.
  for (const char* p : {"a", "a/b", "a/b/locks"}) EXPECT_EQ(modeOf(path(p)), 0700u) << p;

  // chmod ignores the umask, so the folder really starts out open to the group and others.
  fs::create_directory(path("open"));
  ::chmod(path("open").c_str(), 0775);
  ASSERT_TRUE(base::EnsurePrivateDir(path("open")));
  EXPECT_EQ(modeOf(path("open")), 0700u) << "group and others lose their permissions";
}

TEST_F(FileLockTest, PrivateDirRefusesWhatIsNotOwnFolder) {
  std::ofstream(path("file")) << "x";
  fs::create_directory(path("real"));
  fs::create_directory_symlink(path("real"), path("link"));
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"file", path("file") + " is not a folder"},
      {"link", path("link") + " is not a folder"},
  };
  for (const auto& c : cases) {
    auto r = base::EnsurePrivateDir(path(c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // 0755 is what the 022 umask gave the folder when it was created, so an unchanged mode shows
  // that the link was not followed.
  EXPECT_EQ(modeOf(path("real")), 0755u) << "the link's target is left alone";

  // The checks above have already run; only the ownership case is skipped for an ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  fs::create_directory(path("theirs"));
  ASSERT_EQ(::chown(path("theirs").c_str(), 65534, 65534), 0);
  auto r = base::EnsurePrivateDir(path("theirs"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), path("theirs") + " belongs to another user");
}

TEST_F(FileLockTest, LockFileIsMode0600AndNeverALink) {
  // A file created with 0600 under this mask would end up 0400, so the expected mode has to be set
  // explicitly. The existing file starts at 0644 and has to be tightened to the same mode.
  setUmask(0277);
  const std::string fresh = path("fresh");
  std::ofstream(path("loose")) << "";
  ::chmod(path("loose").c_str(), 0644);
  fs::create_symlink(path("loose"), path("link"));
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    for (const std::string& p : {fresh, path("loose")}) {
      auto lock = co_await base::LockFile(base::Context(), p, base::LockWait());
      EXPECT_TRUE(lock && lock->held()) << p;
      EXPECT_EQ(modeOf(p), 0600u) << p;
    }
    auto link = co_await base::LockFile(base::Context(), path("link"), base::LockWait());
    // The usual ASSERT macros contain a plain return, which a coroutine does not allow, hence the
    // separate macro.
    CO_ASSERT_TRUE(!link);
    EXPECT_EQ(link.error().message(), path("link") + " is not a regular file");
  });
}

// A lock held elsewhere is waited for, without blocking the io thread,
// until the context fires; the context's cause is the error.
TEST_F(FileLockTest, BusyLockWaitsUntilTheContextFires) {
  const std::string p = path("key");
  Holder other(p);
  int busy = 0;
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Taken before the deadline is set, which counts from its own now.
    auto start = std::chrono::steady_clock::now();
    auto ctx = base::Context().WithTimeout(ex, 150ms, base::Error("gave up"));
    base::LockWait wait;
    wait.poll = 10ms;
    wait.patience = 50ms;
    wait.onLongWait = [&] { busy++; };
    auto lock = co_await base::LockFile(ctx, p, wait);
    CO_ASSERT_TRUE(!lock);
    EXPECT_EQ(lock.error().message(), "gave up");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  });
  EXPECT_EQ(busy, 1) << "told once, however many tries";
}

// The lock passes on as soon as its holder lets go, and is let go with the
// object that holds it.
TEST_F(FileLockTest, LockPassesOnWhenReleased) {
  const std::string p = path("key");
  auto other = std::make_unique<Holder>(p);
  qvtest::RunAsync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The release runs as a handler on the same executor that LockFile waits on. If LockFile
    // blocked the thread, the timer could never fire and the test would hang.
    asio::steady_timer later(ex, 100ms);
    later.async_wait([&](auto) { other->release(); });
    auto lock = co_await base::LockFile(base::Context(), p, base::LockWait());
    CO_ASSERT_TRUE(lock && lock->held());
    // A second open gives a separate open file description, so its lock competes with the one held
    // by the object.
    int again = ::open(p.c_str(), O_RDWR);
    EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0) << "held while the object lives";
    lock->release();
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "free once released";
    ::close(again);
  });
}

}  // namespace
