#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nostr {

// The header of one WebSocket frame as it is on the wire.
struct FrameHeader {
  size_t headerLen;
  uint64_t payloadLen;
  bool masked;
  // The length in its shortest form, as RFC 6455 demands and Beast checks.
  bool minimal;
};

// The header at the start of the `have` bytes at p, if all of it is there.
std::optional<FrameHeader> ParseFrameHeader(const unsigned char* p, size_t have);

// Longest header of an unmasked frame.
inline constexpr size_t kMaxUnmaskedHeader = 10;

// Writes the header of an unmasked frame (first byte b0, length in its
// shortest form) so that it ends at `end`; its length.
size_t WriteFrameHeaderBefore(unsigned char* end, unsigned char b0, uint64_t len);

}  // namespace nostr
