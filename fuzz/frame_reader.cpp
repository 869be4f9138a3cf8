// Frames from a relay are hostile input: any bytes after the opening
// handshake go through the buffered frame reader and through Beast's own
// reading (the plain path), and both must read the same messages and fail
// the same way (the close code the client sends, or none).
//
// Input: one byte of settings (bit 0: permessage-deflate agreed; the other
// seven: bytes per read, 0 for all at once), then the relay's bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "nostr/relay/connection_over_bytes.hpp"

namespace {

namespace asio = boost::asio;

struct Outcome {
  bool dialled = false;
  std::vector<std::string> messages;
  std::optional<int> closeCode;  // of the close frame the client sent
};

// The code of the first close frame among the client's (masked) frames.
std::optional<int> closeCodeIn(const std::string& w) {
  size_t at = 0;
  while (at + 2 <= w.size()) {
    unsigned op = static_cast<unsigned char>(w[at]) & 0x0f;
    uint64_t len = static_cast<unsigned char>(w[at + 1]) & 0x7f;
    size_t head = 2;
    if (len == 126 || len == 127) {
      size_t extra = len == 126 ? 2 : 8;
      if (at + 2 + extra > w.size()) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < extra; i++) len = len << 8 | static_cast<unsigned char>(w[at + 2 + i]);
      head += extra;
    }
    head += 4;  // the mask
    if (at + head + len > w.size()) return std::nullopt;
    if (op == 8) {
      if (len < 2) return 1005;  // no code given
      const char* mask = &w[at + head - 4];
      int hi = static_cast<unsigned char>(w[at + head] ^ mask[0]);
      int lo = static_cast<unsigned char>(w[at + head + 1] ^ mask[1]);
      return hi << 8 | lo;
    }
    at += head + len;
  }
  return std::nullopt;
}

Outcome readAll(const std::string& frames, bool deflate, size_t piece, nostr::FramePath path) {
  Outcome out;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto made = co_await nostr::ConnectionOverBytes(frames, deflate, piece, path);
    if (!made) co_return;
    out.dialled = true;
    std::string buf;
    // Each read either takes bytes or fails, so this ends; the bound only
    // keeps a run short.
    for (int i = 0; i < 100000; i++) {
      buf.clear();
      auto r = co_await made->conn->ReadMessage(base::Context(), buf);
      if (!r) break;
      out.messages.push_back(buf);
    }
    out.closeCode = closeCodeIn(*made->written);
  }, asio::detached);
  io.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool deflate = (data[0] & 1) != 0;
  size_t piece = data[0] >> 1;
  std::string frames(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome buffered = readAll(frames, deflate, piece, nostr::FramePath::Buffered);
  Outcome plain = readAll(frames, deflate, piece, nostr::FramePath::Plain);
  if (!buffered.dialled || !plain.dialled) __builtin_trap();
  if (buffered.messages != plain.messages) __builtin_trap();
  if (buffered.closeCode != plain.closeCode) __builtin_trap();
  return 0;
}
