/*
 * Cleans and joins paths purely as text. CleanPath copies names to the end of out and cuts them
 * off again when a ".." follows; both JoinPath forms reach it through joinAll.
 */
#include "base/path.hpp"

#include <initializer_list>

namespace base {

// One pass over the text: out[:floor] holds a leading "/" or "../" run that
// a later ".." cannot climb back over.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t floor = 0;
  if (rooted) {
    out += '/';
    r = 1;
    floor = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch for "." has already taken a final single dot, so the look at path[r + 1] stays
      // in range.
      r += 2;
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        // Cuts the last name and its slash: "a/b" becomes "a", while "/a" stops at floor and keeps
        // "/".
        out.resize(w);
      } else if (!rooted) {
        // A relative path may climb above its start.
        if (!out.empty()) out += '/';
        out += "..";
        // Raising floor protects this "..": "../.." keeps both.
        floor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
std::string joinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    // A second element with its own slash gives "a//b", which CleanPath reduces to "a/b".
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}
}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) { return joinAll({a, b}); }
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) { return joinAll({a, b, c}); }

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace base
