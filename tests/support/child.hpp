#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/run.hpp"

namespace qvtest {

// A program running in the background, for commands that run until told to
// stop. Its standard output and error are collected as they come; standard
// input is /dev/null. The options are those of Run (stdinText and
// stdoutPath are not used). A child still running when the object goes
// away is killed.
class Child {
 public:
  Child(const std::vector<std::string>& args, const RunOptions& opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False when the program could not be started; error() says why.
  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  // Waits until a whole line of standard error (without its newline)
  // satisfies match and returns it. Each call goes on after the line the
  // previous call returned. Nothing when the bound passed or standard
  // error ended first.
  std::optional<std::string> readLineUntil(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds bound);
  std::optional<std::string> readLineUntil(const std::string& line, std::chrono::milliseconds bound);
  // The same for standard output, with a cursor of its own.
  std::optional<std::string> readOutLineUntil(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds bound);

  void sendSignal(int sig);

  // Waits until the program has exited and both streams have ended, and
  // returns its status and everything it printed. When that takes longer
  // than the bound the program is killed (SIGKILL) and timedOut is set.
  struct Exit : RunResult {
    bool timedOut = false;
  };
  Exit wait(std::chrono::milliseconds bound);

  // Standard error so far.
  std::string err() const;

 private:
  void readLoop(int outFd, int errFd);
  Exit reap(bool timedOut);

  pid_t pid_ = -1;
  std::string error_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  size_t errCursor_ = 0;  // where the next readLineUntil starts
  bool ended_ = false;    // both streams closed
  std::optional<Exit> exit_;
  size_t outCursor_ = 0;  // where the next readOutLineUntil starts

  std::optional<std::string> nextLine(const std::string& text, size_t& cursor,
                                      const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds bound);
};

}  // namespace qvtest
