// Relay messages are hostile input: parse anything, then exercise every
// read-only path of what came out.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "nostr/wire/envelopes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view sub = nostr::extractSubID(text);
  (void)nostr::subIdToSerial(sub);
  (void)nostr::extractEventID(nostr::afterSubID(text, sub));
  (void)nostr::extractEventPubKey(text);
  (void)nostr::extractDTag(text);
  (void)nostr::extractTimestamp(text);

  // Both parsers read the same text into the same envelope, or both refuse it.
  auto env = nostr::ParseMessage(text);
  auto value = nostr::ParseEnvelope(text);
  if (env.has_value() != value.has_value()) __builtin_trap();
  if (!env) {
    if (env.error().message() != value.error().message()) __builtin_trap();
    return 0;
  }
  auto held = std::visit([](const nostr::Envelope& e) { return e.MarshalJSON(); }, *value);
  auto direct = (*env)->MarshalJSON();
  if (held.has_value() != direct.has_value() || (held && *held != *direct)) __builtin_trap();
  (void)(*env)->MarshalJSON();
  (void)(*env)->String();
  if (auto* ev = dynamic_cast<nostr::EventEnvelope*>(env->get())) {
    (void)ev->Event.CheckSignature();
    nostr::Filter f;
    (void)f.Matches(ev->Event);
  }
  return 0;
}
