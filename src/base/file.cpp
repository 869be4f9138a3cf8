#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.hpp"

namespace base {

Error ReadFailure::onPath(std::string_view path) const { return OsError(op, path, errnum); }

ReadResult<std::string> ReadAll(int fd) {
  std::string out;
  struct stat st{};
  // The size only saves reallocations: the loop still reads until read() returns 0, so a file that
  // grows meanwhile is read on.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return tl::unexpected(ReadFailure{"read", errno});
    }
  }
}

ReadResult<SecretText> ReadSecret(int fd) {
  struct stat st{};
  size_t size = 256;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<size_t>(st.st_size) + 1;
  std::string buf(size, '\0');
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      std::string larger(2 * buf.size(), '\0');
      larger.replace(0, used, buf.data(), used);
      WipeSecret(buf);
      buf.swap(larger);
    }
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
    } else if (n == 0) {
      buf.resize(used);  // what is cut off was never written
      return SecretText(std::move(buf));
    } else if (errno != EINTR) {
      WipeSecret(buf);
      return tl::unexpected(ReadFailure{"read", errno});
    }
  }
}

ReadResult<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(ReadFailure{"open", errno});
  auto text = ReadAll(fd);
  ::close(fd);
  return text;
}

}  // namespace base
