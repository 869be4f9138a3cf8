// The filter reader on arbitrary bytes; a filter it accepts must write JSON
// that reads back to the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nostr/wire/filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nostr::Filter f;
  if (!f.UnmarshalJSON(text)) return 0;
  nostr::Event ev;
  ev.Tags = {{"d", "x"}, {"t"}};
  (void)f.Matches(ev);
  std::string json = f.String();
  nostr::Filter again;
  if (!again.UnmarshalJSON(json)) std::abort();
  if (again.String() != json) std::abort();
  return 0;
}
