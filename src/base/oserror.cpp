/*
 * Turns errno values into error text: OsError puts the operation and path before the strerror()
 * wording that ErrnoText returns.
 */
#include "base/oserror.hpp"

#include "base/ascii.hpp"

#include <cstring>
#include <string>

namespace base {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = LowerASCII(text[0]);
  return text;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error(std::move(msg));
}

}  // namespace base
