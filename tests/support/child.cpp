/*
 * Runs a program through fork and execve while a reader thread gathers its two output streams into
 * strings. The thread appends under mu_ and signals changed_; the line readers and wait() sleep on
 * that condition until a match, the end of both streams or their bound. Once both streams have
 * closed, reap() collects the exit status, joins the thread and caches the result in exit_, which
 * also marks the pid as no longer usable.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvtest {

Child::Child(const std::vector<std::string>& args, const RunOptions& opts) {
  // Everything the child needs is built before fork.
  const ExecArrays exec(args, opts);
  // Points into opts, which outlives the constructor, so the child can use it after fork without
  // allocating.
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

  // Close-on-exec, so other children started meanwhile by the test (a relay,
  // another command) do not hold these pipes open.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return;
  }
  if (pid == 0) {
    // The program gets the signal handling a shell would give it, whatever
    // the test process did to its own.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
    // Status 126 reports a failed setup step and 127 a failed execve. _exit skips the atexit
    // handlers and stdio buffers copied from the test process.
    if (cwd && ::chdir(cwd) != 0) _exit(126);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0) _exit(126);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(exec.program(), exec.argv(), exec.envp());
    _exit(127);
  }
  pid_ = pid;
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; while one stayed open, the reader would never see
  // end of file.
  reader_ = std::thread([this, o = out[0], e = err[0]] { readLoop(o, e); });
}

Child::~Child() {
  // exit_ is empty until the child is reaped, so a child already waited for is not signalled
  // again.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (reader_.joinable()) reader_.join();
}

void Child::readLoop(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup is read like data: output still in the pipe comes first, and only a read of 0
      // closes the stream. The fd then becomes -1, which poll ignores.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        std::lock_guard lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> Child::readLineUntil(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds bound) {
  return nextLine(err_, errCursor_, match, bound);
}

std::optional<std::string> Child::readOutLineUntil(const std::function<bool(const std::string&)>& match,
                                                   std::chrono::milliseconds bound) {
  return nextLine(out_, outCursor_, match, bound);
}

std::optional<std::string> Child::nextLine(const std::string& text, size_t& cursor,
                                           const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The predicate moves the cursor past rejected lines too, so they are not offered again. With
  // "a\nready\nb" and a match on "ready", the cursor goes 0, 2, 8; "b" has no newline yet and
  // stays for a later call. match runs with mu_ held, so it must not call err() on this object.
  changed_.wait_for(lock, bound, [&] {
    for (size_t nl; (nl = text.find('\n', cursor)) != std::string::npos;) {
      std::string line = text.substr(cursor, nl - cursor);
      cursor = nl + 1;
      if (match(line)) {
        found = std::move(line);
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::optional<std::string> Child::readLineUntil(const std::string& line, std::chrono::milliseconds bound) {
  return readLineUntil([&](const std::string& l) { return l == line; }, bound);
}

void Child::sendSignal(int sig) {
  // Once reaped, the pid may belong to someone else.
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

Child::Exit Child::wait(std::chrono::milliseconds bound) {
  if (exit_) return *exit_;
  // A child that never started yields an Exit whose err carries the start error.
  if (pid_ <= 0) {
    Exit e;
    e.err = error_;
    return e;
  }
  bool timedOut = false;
  {
    std::unique_lock lock(mu_);
    // The wait is for the end of both streams, not for the process itself, so the output is
    // complete when reap() copies it.
    if (!changed_.wait_for(lock, bound, [&] { return ended_; })) {
      timedOut = true;
      ::kill(pid_, SIGKILL);
    }
  }
  return reap(timedOut);
}

Child::Exit Child::reap(bool timedOut) {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The join comes before taking mu_, since the reader needs that lock to finish.
  if (reader_.joinable()) reader_.join();
  Exit e;
  e.timedOut = timedOut;
  // A death by signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::lock_guard lock(mu_);
  e.out = out_;
  e.err = err_;
  exit_ = e;
  return e;
}

std::string Child::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace qvtest
