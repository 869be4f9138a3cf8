#include "roundtable/content.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/quote.hpp"
#include "roundtable/text.hpp"

namespace quorvell {
namespace {

constexpr std::string_view kNoContent = "no content provided (use --content, --file, or pipe via stdin)";

base::Error errnoError(int err) { return base::Error(std::error_code(err, std::generic_category()).message()); }

// Reads fd to its end.
base::Result<std::string> readAll(int fd) {
  std::string out;
  struct stat st{};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return base::Fail(errnoError(errno));
    }
  }
}

base::Result<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(errnoError(errno));
  auto text = readAll(fd);
  close(fd);
  return text;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

base::Result<std::string> ResolveContent(std::string_view inlineText, std::string_view filePath, int stdinFd) {
  if (!inlineText.empty()) {
    if (!base::ValidUTF8(inlineText)) return base::Fail("content is not valid UTF-8");
    return std::string(inlineText);
  }

  if (!filePath.empty()) {
    auto text = readFile(CleanPath(filePath));
    if (!text) return base::FailWrap("reading content file " + base::Quote(filePath), text.error());
    std::string_view trimmed = TrimUnicodeSpace(*text);
    if (trimmed.empty()) return base::Fail("content file " + base::Quote(filePath) + " is empty");
    if (!base::ValidUTF8(trimmed)) return base::Fail("content file " + base::Quote(filePath) + " is not valid UTF-8");
    return std::string(trimmed);
  }

  struct stat st{};
  if (fstat(stdinFd, &st) != 0 || S_ISCHR(st.st_mode)) return base::Fail(std::string(kNoContent));
  auto text = readAll(stdinFd);
  if (!text) return base::FailWrap("reading stdin", text.error());
  std::string_view trimmed = TrimUnicodeSpace(*text);
  if (trimmed.empty()) return base::Fail("stdin content is empty");
  if (!base::ValidUTF8(trimmed)) return base::Fail("stdin content is not valid UTF-8");
  return std::string(trimmed);
}

}  // namespace quorvell
