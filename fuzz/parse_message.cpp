// Relay messages are hostile input: parse anything, then exercise every
// read-only path of what came out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nostr/wire/envelopes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view sub = nostr::extractSubID(text);
  (void)nostr::subIdToSerial(sub);
  size_t skip = 10 + sub.size();
  (void)nostr::extractEventID(skip < text.size() ? text.substr(skip) : std::string_view());
  (void)nostr::extractEventPubKey(text);
  (void)nostr::extractDTag(text);
  (void)nostr::extractTimestamp(text);

  auto env = nostr::ParseMessage(text);
  if (!env) return 0;
  (void)(*env)->MarshalJSON();
  (void)(*env)->String();
  if (auto* ev = dynamic_cast<nostr::EventEnvelope*>(env->get())) {
    (void)ev->Event.CheckSignature();
    nostr::Filter f;
    (void)f.Matches(ev->Event);
  }
  return 0;
}
