/*
 * Picks a post's body from three sources in strict order. The first source given is final: if it
 * fails, the error is returned and no later source is tried. File and standard input text is read,
 * trimmed, then checked for emptiness and encoding, while inline text skips the trimming.
 */
#include "roundtable/content.hpp"

#include <system_error>

#include <sys/stat.h>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "roundtable/text.hpp"

namespace quorvell {
namespace {

constexpr std::string_view kNoContent = "no content provided (use --content, --file, or pipe via stdin)";

// The system's own text ("No such file or directory"), without the call or path.
base::Error readError(const base::ReadFailure& f) {
  return base::Error(std::error_code(f.errnum, std::generic_category()).message());
}

}  // namespace

base::Result<std::string> ResolveContent(std::string_view inlineText, std::string_view filePath, int stdinFd) {
  if (!inlineText.empty()) {
    if (!base::ValidUTF8(inlineText)) return base::Fail("content is not valid UTF-8");
    return std::string(inlineText);
  }

  if (!filePath.empty()) {
    auto text = base::ReadFile(base::CleanPath(filePath));
    if (!text) return base::FailWrap("reading content file " + base::Quote(filePath), readError(text.error()));
    // trimmed is a view into *text, so text must stay alive until the return copies it. Trimming
    // first makes a file of only white space count as empty.
    std::string_view trimmed = TrimUnicodeSpace(*text);
    if (trimmed.empty()) return base::Fail("content file " + base::Quote(filePath) + " is empty");
    if (!base::ValidUTF8(trimmed)) return base::Fail("content file " + base::Quote(filePath) + " is not valid UTF-8");
    return std::string(trimmed);
  }

  struct stat st{};
  // A descriptor that fstat cannot examine, such as a closed one, gets the same message as a
  // terminal. Pipes and redirected files pass.
  if (fstat(stdinFd, &st) != 0 || S_ISCHR(st.st_mode)) return base::Fail(std::string(kNoContent));
  auto text = base::ReadAll(stdinFd);
  if (!text) return base::FailWrap("reading stdin", readError(text.error()));
  std::string_view trimmed = TrimUnicodeSpace(*text);
  if (trimmed.empty()) return base::Fail("stdin content is empty");
  if (!base::ValidUTF8(trimmed)) return base::Fail("stdin content is not valid UTF-8");
  return std::string(trimmed);
}

}  // namespace quorvell
