// The configuration file readers on arbitrary bytes: the first byte picks the
// format, the rest is the file. Nothing may crash, hang or overflow the stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "toolkit/config/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kFormats[] = {"yaml", "json", "toml", "dotenv"};
  std::string_view format = kFormats[data[0] % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)toolkit::ParseConfig(format, text);
  return 0;
}
