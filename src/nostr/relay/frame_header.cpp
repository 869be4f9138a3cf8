/*
 * Reads and writes WebSocket frame headers, whose length field takes 0, 2 or 8 extra bytes in
 * big-endian order.
 */
#include "nostr/relay/frame_header.hpp"

namespace nostr {

std::optional<FrameHeader> ParseFrameHeader(const unsigned char* p, size_t have) {
  if (have < 2) return std::nullopt;
  FrameHeader h{2, p[1] & 0x7fu, (p[1] & 0x80) != 0, true};
  size_t extra = h.payloadLen == 126 ? 2 : h.payloadLen == 127 ? 8 : 0;
  if (have < 2 + extra + (h.masked ? 4 : 0)) return std::nullopt;
  if (extra) {
    h.payloadLen = 0;
    for (size_t i = 0; i < extra; i++) h.payloadLen = h.payloadLen << 8 | p[2 + i];
    // Length code 126 followed by 01 00 gives 256, which is minimal; 00 7d gives 125, which fitted
    // the second byte, so it is not.
    h.minimal = h.payloadLen >= (extra == 2 ? 126u : 65536u);
  }
  h.headerLen = 2 + extra + (h.masked ? 4 : 0);
  return h;
}

size_t WriteFrameHeaderBefore(unsigned char* end, unsigned char b0, uint64_t len) {
  unsigned char head[kMaxUnmaskedHeader];
  size_t n = 2;
  head[0] = b0;
  if (len < 126) {
    head[1] = static_cast<unsigned char>(len);
  } else if (len < 65536) {
    head[1] = 126;
    head[2] = static_cast<unsigned char>(len >> 8);
    head[3] = static_cast<unsigned char>(len);
    n = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; i++) head[2 + i] = static_cast<unsigned char>(len >> (56 - 8 * i));
    n = 10;
  }
  // The header lands directly before end, so a payload already there needs no move; the caller
  // must leave up to kMaxUnmaskedHeader bytes free.
  for (size_t i = 0; i < n; i++) end[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(n)] = head[i];
  return n;
}

}  // namespace nostr
