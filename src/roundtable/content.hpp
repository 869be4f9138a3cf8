#pragma once

#include <string>
#include <string_view>

#include <unistd.h>

#include "base/error.hpp"

namespace quorvell {

// The markdown body of a post: the inline text if not empty (as given), else
// the file at the path if not empty, else standard input (stdinFd, for tests).
// File and standard input are trimmed of Unicode white space and must not end
// up empty. Standard input that is a terminal or other character device is
// refused at once rather than waited on. Content that is not valid UTF-8 is
// refused too, since no relay would accept it.
base::Result<std::string> ResolveContent(std::string_view inlineText, std::string_view filePath,
                                         int stdinFd = STDIN_FILENO);

}  // namespace quorvell
