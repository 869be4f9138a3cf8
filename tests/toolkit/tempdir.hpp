/*
 * Gives tests files and environment variables that are put right again when a scope ends. Scratch
 * creates a directory of its own, offers helpers for paths and files beneath it and deletes it on
 * destruction, while EnvGuard keeps the first value of each variable it changes and restores it.
 */
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qvtest {

// A temporary directory removed with everything in it when it goes away.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvell-toolkit-XXXXXX").string();
    // mkdtemp writes the unique name over the six X in place, so it needs a writable buffer, and
    // path_ is taken from it afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    // Passing an error_code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return (std::filesystem::path(path_) / rel).string(); }
  std::string write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }
  std::string mkdir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / rel);
    return at(rel);
  }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sets or unsets environment variables for one scope and restores them after.
class EnvGuard {
 public:
  void set(const std::string& name, const char* value) {
    // Just the first change of a name saves the old value; a later one would record the test's own
    // value as the original.
    if (saved_.find(name) == saved_.end()) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qvtest
