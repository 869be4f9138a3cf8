/*
 * Runs programs as child processes for tests and gives tests scratch directories. Run() prepares
 * the pipes, the optional terminal and the exec arrays before it forks. The child then only
 * rewires descriptors and execs, while the parent feeds stdin, drains both outputs and reaps the
 * child last. TempDir makes files with chosen modes and removes the tree in its destructor.
 */
#include "run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtest {

ExecArrays::ExecArrays(const std::vector<std::string>& args, const RunOptions& opts) {
  // argv_ and envp_ point into these strings, so store_ must be complete before the loop below
  // takes their addresses. With two args and one variable it holds four strings: the first three
  // go to argv_, the last to envp_.
  store_.reserve(1 + args.size() + opts.env.size());
  store_.push_back(opts.program.empty() ? QUORVELL_BINARY : opts.program);
  store_.insert(store_.end(), args.begin(), args.end());
  for (const auto& [k, v] : opts.env) store_.push_back(k + "=" + v);
  const size_t argc = 1 + args.size();
  for (size_t i = 0; i < store_.size(); i++) (i < argc ? argv_ : envp_).push_back(store_[i].data());
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
}

RunResult Run(const std::vector<std::string>& args, const RunOptions& opts) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe(outPipe) || pipe(errPipe) || pipe(inPipe)) throw std::runtime_error("pipe");
  const ExecArrays exec(args, opts);

  // The terminal's far side stays open in the parent until the child is
  // done, so the child sees a live terminal with nothing typed on it.
  int ptyMaster = -1;
  std::string ptySlave;
  if (opts.stdinTerminal) {
    ptyMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ptyMaster < 0 || grantpt(ptyMaster) != 0 || unlockpt(ptyMaster) != 0) throw std::runtime_error("posix_openpt");
    ptySlave = ptsname(ptyMaster);
  }

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The exit status tells which step failed: 126 the directory, 124 the terminal, 125 the output
    // file, 127 execve. _exit skips the flush of stdio buffers copied from the parent, which could
    // print their content twice.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    if (opts.stdinTerminal) {
      int tty = open(ptySlave.c_str(), O_RDWR | O_NOCTTY);
      if (tty < 0) _exit(124);
      dup2(tty, 0);
      close(tty);
    } else if (opts.stdinText) {
      dup2(inPipe[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    if (!opts.stdoutPath.empty()) {
      int fd = open(opts.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(125);
      dup2(fd, 1);
    } else {
      dup2(outPipe[1], 1);
    }
    dup2(errPipe[1], 2);
    // A copy of inPipe[1] left in the child would keep its own stdin from ever reaching the end.
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]}) close(fd);
    execve(exec.program(), exec.argv(), exec.envp());
    _exit(127);
  }
  // While the parent held these write ends, the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (opts.stdinText) {
    const std::string& t = *opts.stdinText;
    size_t off = 0;
    while (off < t.size()) {
      ssize_t n = write(inPipe[1], t.data() + off, t.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  close(inPipe[1]);

  RunResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished one is set to -1. POLLHUP can come with
      // data still in the pipe, so reading goes on until read returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (ptyMaster >= 0) close(ptyMaster);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvell-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

// Uses the error_code overloads so that a failed removal does not throw out of the destructor. The
// loop adds access to a directory before increment() steps into it, which lets the walk reach what
// is inside.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests make files unreadable on purpose; restore access so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content, int mode) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  {
    // The stream closes with this block, so the content is flushed before chmod may take write
    // access away.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p.string();
}

std::string TempDir::mkdir(const std::string& rel) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p);
  return p.string();
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qvtest
