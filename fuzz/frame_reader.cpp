// Frames from a relay are hostile input: any bytes after the opening
// handshake go through the buffered frame reader and through Beast's own
// reading (the plain path), and both must read the same messages and fail
// the same way (the close code the client sends, or none).
//
// Up to the first message whose compressed data Beast reads otherwise than
// RFC 7692 says (as zlib reads it); from there Beast is no oracle, and the
// paths must agree on every message before it.
//
// Input: one byte of settings (bit 0: permessage-deflate agreed; the other
// seven: bytes per read, 0 for all at once), then the relay's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <zlib.h>

#include "nostr/relay/connection_over_bytes.hpp"
#include "nostr/relay/inflater.hpp"

namespace {

namespace asio = boost::asio;

struct Outcome {
  bool dialled = false;
  std::vector<std::string> messages;
  std::optional<int> closeCode;  // of the close frame the client sent
  std::string failure;           // of the read that ended it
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

// The index of the first message that Beast is no oracle for, as zlib
// reads the compressed data, or none:
// - Beast fails a final block ("unexpected end of deflate stream"), though
//   RFC 7692 lets a sender end a message's stream with one (its own example
//   does);
// - once a message's payload is used up, Beast feeds the deflate tail again
//   on every read, so a tail that ends no block, or a compressed message
//   with no bytes at all, makes it inflate garbage;
// - what Beast inflates of a message that has not all come depends on its
//   buffer sizes (and ISA-L inflates all it can);
// - data that zlib and Beast find corrupt, ISA-L may take (a set of code
//   lengths that is not complete) and read on.
// The frames are walked as far as both paths read them alike.
struct Judged {
  std::optional<size_t> stop;  // the first message Beast is no oracle for
  size_t plainBytes;           // how many bytes the plain path may be given
};

Judged whereBeastStops(const std::string& f, bool deflate) {
  static const unsigned char tail[4] = {0x00, 0x00, 0xff, 0xff};
  z_stream z{};
  inflateInit2(&z, -15);
  std::optional<size_t> stop;
  size_t plainBytes = f.size();
  std::string scratch(65536, '\0');
  // Inflates the next piece of a compressed message; false where Beast is
  // no oracle. Bit 64 of data_type: in or after the final block. Data that
  // zlib finds corrupt, Beast finds corrupt too, but ISA-L takes some of it
  // (a set of code lengths that is not complete) and reads on.
  auto judged = [&](const void* in, size_t len) {
    z.next_in = static_cast<unsigned char*>(const_cast<void*>(in));
    z.avail_in = static_cast<unsigned>(len);
    int rc;
    do {
      z.next_out = reinterpret_cast<unsigned char*>(scratch.data());
      z.avail_out = static_cast<unsigned>(scratch.size());
      rc = inflate(&z, Z_BLOCK);
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    return (rc == Z_OK || rc == Z_BUF_ERROR) && !(z.data_type & 64);
  };
  bool inMessage = false, compressed = false;
  size_t messages = 0, packed = 0;
  size_t at = 0;
  unsigned b0 = 0;
  bool cut = false;  // the bytes end inside a frame
  while (at < f.size() && !stop) {
    b0 = static_cast<unsigned char>(f[at]);
    if (at + 2 > f.size()) {
      cut = true;
      break;
    }
    unsigned b1 = static_cast<unsigned char>(f[at + 1]);
    uint64_t len = b1 & 0x7f;
    size_t head = 2;
    if (len >= 126) {
      size_t extra = len == 126 ? 2 : 8;
      if (at + 2 + extra > f.size()) {
        cut = true;
        break;
      }
      len = 0;
      for (size_t i = 0; i < extra; i++) len = len << 8 | static_cast<unsigned char>(f[at + 2 + i]);
      head += extra;
    }
    unsigned op = b0 & 0x0f;
    if ((b1 & 0x80) || op == 8) break;
    // Beast makes room for all that a compressed frame announces before it
    // reads it, past any size it would take: the plain path ends before it.
    bool opensCompressed = !inMessage && deflate && (b0 & 0x70) == 0x40 && (op == 1 || op == 2);
    bool continuesCompressed = inMessage && compressed && (b0 & 0x7f) == 0;
    if ((opensCompressed || continuesCompressed) && len > nostr::kMaxMessageSize) {
      stop = messages;
      plainBytes = at;
      break;
    }
    if (len > f.size() - at - head) {
      cut = true;
      break;
    }
    std::string_view body(f.data() + at + head, len);
    at += head + len;
    if (op & 8) {
      if (op > 10 || len > 125 || (b0 & 0xf0) != 0x80) break;
      continue;
    }
    if (op > 2 || (b0 & 0x30) || (!deflate && (b0 & 0x40))) break;
    if (op != 0) {
      if (inMessage) break;
      inMessage = true;
      compressed = deflate && (b0 & 0x40);
      packed = 0;
    } else if (!inMessage || (b0 & 0x40)) {
      break;
    }
    packed += len;
    if (compressed && len > 0 && !judged(body.data(), len)) stop = messages;
    if (stop || !(b0 & 0x80)) continue;
    inMessage = false;
    // Bit 128 of data_type: between blocks.
    if (compressed && (packed == 0 || !judged(tail, sizeof tail) || !(z.data_type & 128))) stop = messages;
    messages++;
  }
  // The walk ends inside a compressed message (its bytes end, or a frame
  // breaks it off): Beast may hold back what it inflated of it until more
  // comes, where the buffered path has already found text that is not UTF-8.
  bool opens = deflate && (b0 & 0x40) && ((b0 & 0x0f) == 1 || (b0 & 0x0f) == 2);
  if (!stop && (inMessage ? compressed : cut && opens)) stop = messages;
  inflateEnd(&z);
  return {stop, plainBytes};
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
      if (!r) {
        out.failure = r.error().message();
        break;
      }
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
  auto [stop, plainBytes] = whereBeastStops(frames, deflate);
  Outcome buffered = readAll(frames, deflate, piece, nostr::FramePath::Buffered);
  Outcome plain = readAll(frames.substr(0, plainBytes), deflate, piece, nostr::FramePath::Plain);
  // For reading a finding: FRAME_READER_SHOW=1 fuzz_frame_reader <input>.
  if (std::getenv("FRAME_READER_SHOW")) {
    if (stop) std::fprintf(stderr, "Beast is no oracle from message %zu on\n", *stop);
    for (const auto* o : {&buffered, &plain}) {
      std::fprintf(stderr, "%s: %zu messages, close %d, %s\n", o == &plain ? "plain" : "buffered", o->messages.size(),
                   o->closeCode.value_or(-1), o->failure.c_str());
      for (const auto& m : o->messages) std::fprintf(stderr, "  %zu bytes: %.60s\n", m.size(), m.c_str());
    }
  }
  if (!buffered.dialled || !plain.dialled) __builtin_trap();
  if (stop) {
    // A path that read past that message failed (if at all) where Beast
    // judges wrongly.
    for (auto* o : {&buffered, &plain})
      if (o->messages.size() >= *stop) {
        o->messages.resize(*stop);
        o->closeCode.reset();
      }
  }
  // Inflaters find a corrupt stream at different bytes (ISA-L may know from
  // a block's first bytes what zlib learns later): where the buffered path
  // found it, the plain one may fail otherwise, but in the same message.
  static const std::string corrupt = nostr::BadCompressedData().message();
  if (buffered.failure.ends_with(corrupt) && plain.messages.size() == buffered.messages.size()) plain.closeCode.reset();
  if (buffered.messages != plain.messages) __builtin_trap();
  if (buffered.closeCode != plain.closeCode) __builtin_trap();
  return 0;
}
