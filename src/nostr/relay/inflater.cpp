#include "nostr/relay/inflater.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <isa-l/igzip_lib.h>

namespace nostr {
namespace {

class DeflateErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "permessage-deflate"; }
  std::string message(int) const override { return "permessage-deflate: invalid compressed data"; }
};

}  // namespace

boost::system::error_code BadCompressedData() {
  static const DeflateErrorCategory category;
  return {1, category};
}

Inflater::Inflater(bool freshEachMessage) : fresh_(freshEachMessage), s_(std::make_unique<inflate_state>()) {
  isal_inflate_init(s_.get());
  s_->crc_flag = ISAL_DEFLATE;
}

Inflater::~Inflater() = default;

bool Inflater::run(const unsigned char* in, size_t inLen, bool last, unsigned char* out, size_t outLen, size_t& used,
                   size_t& wrote) {
  constexpr size_t kMost = 1u << 30;  // ISA-L counts in 32 bits
  if (inLen > kMost) {
    inLen = kMost;
    last = false;
  }
  outLen = std::min(outLen, kMost);
  used = wrote = 0;
  while (true) {
    // The tail ends a block that the payload began, and right after a final
    // block there is none: the sender ended its message with that block
    // (RFC 7692 has it send an empty block after it, but not everyone does).
    if (ended_ && last && inLen - used <= sizeof kDeflateTail) {
      used = inLen;
      return true;
    }
    s_->next_in = const_cast<unsigned char*>(in + used);
    s_->avail_in = static_cast<uint32_t>(inLen - used);
    s_->next_out = out + wrote;
    s_->avail_out = static_cast<uint32_t>(outLen - wrote);
    int rc = isal_inflate(s_.get());
    size_t took = inLen - used - s_->avail_in;
    used += took;
    wrote = outLen - s_->avail_out;
    if (took > 0) ended_ = false;
    if (rc != ISAL_DECOMP_OK) return false;
    if (s_->block_state != ISAL_BLOCK_FINISH) return true;
    // A final block ends the sender's stream, not the message: the next
    // block follows its padding (ISA-L may hold its first bytes already).
    // Each final block takes at least a byte, so this ends.
    size_t ahead = static_cast<size_t>(std::max<int32_t>(s_->read_in_length, 0)) / 8;
    bool onlyTail = last && ahead + (inLen - used) <= sizeof kDeflateTail;
    if (!restart(!onlyTail)) return false;
    if (onlyTail || used == inLen) {
      used = inLen;
      return true;
    }
  }
}

void Inflater::endMessage() {
  if (fresh_) {
    reset();
    ended_ = false;
  }
}

void Inflater::reset() {
  isal_inflate_reset(s_.get());
  s_->crc_flag = ISAL_DEFLATE;
}

// A final block ends the stream but not the shared window: what follows,
// in this message or the next, may still refer to what came before. ISA-L
// keeps that window at the end of its own output buffer once all output is
// handed out, and it has read ahead: the whole bytes it holds past the final
// block's padding begin what follows, unless they are dropped.
bool Inflater::restart(bool keepAhead) {
  uint32_t have = static_cast<uint32_t>(s_->tmp_out_valid);
  if (s_->tmp_out_processed != s_->tmp_out_valid || have > sizeof s_->tmp_out_buffer) return false;
  uint32_t len = std::min<uint32_t>(have, ISAL_DEF_HIST_SIZE);
  unsigned char window[ISAL_DEF_HIST_SIZE];
  std::memcpy(window, s_->tmp_out_buffer + have - len, len);
  const uint64_t ahead = s_->read_in;
  const int32_t aheadBits = std::max<int32_t>(s_->read_in_length, 0), padding = aheadBits % 8;
  reset();
  if (isal_inflate_set_dict(s_.get(), window, len) != COMP_OK) return false;
  if (keepAhead) {
    s_->read_in = ahead >> padding;
    s_->read_in_length = aheadBits - padding;
  }
  ended_ = s_->read_in_length == 0;
  return true;
}

}  // namespace nostr
