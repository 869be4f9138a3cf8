#include "base/path.hpp"

#include <vector>

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {
std::string joinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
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
