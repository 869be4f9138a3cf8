#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;
  std::map<std::string, std::string> env;  // the whole environment
  std::optional<std::string> stdinText;    // /dev/null when absent
  std::string program;                     // the quorvell binary when empty
  std::string stdoutPath;                  // send standard output to this file instead
  bool stdinTerminal = false;              // stdin is a new pseudo-terminal (stdinText unset)
};

// What execve needs to start the program opts names (the quorvell binary
// when empty) with args and exactly opts.env, built before fork: after it,
// in a process with threads, only async-signal-safe calls are allowed.
class ExecArrays {
 public:
  ExecArrays(const std::vector<std::string>& args, const RunOptions& opts);
  ExecArrays(const ExecArrays&) = delete;
  ExecArrays& operator=(const ExecArrays&) = delete;
  const char* program() const { return store_[0].c_str(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> store_;  // program, args, then NAME=value
  std::vector<char*> argv_, envp_;
};

// Runs a program with exactly the given environment and captures its output.
RunResult Run(const std::vector<std::string>& args, const RunOptions& opts);

// A temporary directory removed with everything in it when it goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (parents created) below the directory; returns its path.
  std::string write(const std::string& rel, const std::string& content, int mode = 0644) const;
  std::string mkdir(const std::string& rel) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

}  // namespace qvtest
