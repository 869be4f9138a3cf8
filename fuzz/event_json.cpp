// The event reader on arbitrary bytes; whatever it accepts must survive a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nostr/event/event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nostr::Event ev;
  if (!ev.UnmarshalJSON(text)) return 0;
  (void)ev.Serialize();
  (void)ev.CheckSignature();
  auto json = ev.MarshalJSON();
  if (!json) std::abort();
  nostr::Event again;
  if (!again.UnmarshalJSON(*json)) std::abort();
  if (!(again == ev)) std::abort();
  return 0;
}
