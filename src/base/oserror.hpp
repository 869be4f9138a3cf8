#pragma once

#include <string_view>

#include "base/error.hpp"

namespace base {

// A failed system call on a path, worded "open /some/file: no such file or
// directory": the operation, the path and the lower-case system text of errnum.
Error OsError(std::string_view op, std::string_view path, int errnum);

// The system's text for errnum with a lower-case first letter.
std::string ErrnoText(int errnum);

}  // namespace base
