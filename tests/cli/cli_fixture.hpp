#pragma once

#include <gtest/gtest.h>

#include "support/run.hpp"

namespace qvtest {

// Runs the built executable as a new user would: a fresh HOME, no
// XDG_CONFIG_HOME, no QUORVELL_* variables, the current directory in a
// temporary folder.
class CliTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp.mkdir("home");
  std::string cwd = tmp.mkdir("cwd");
  std::map<std::string, std::string> env{{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};

  RunResult run(const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = cwd;
    o.env = env;
    return qvtest::Run(args, o);
  }
  // A configuration file written into the temporary folder.
  std::string file(const std::string& rel, const std::string& content) { return tmp.write(rel, content); }
};

// The parser's line, then the entry point's line, and nothing else.
inline std::string Twice(const std::string& msg) { return "Error: " + msg + "\nError: " + msg + "\n"; }

}  // namespace qvtest
