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

bool Inflater::run(const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen, size_t& used, size_t& wrote) {
  if (ended_) {
    used = inLen;
    wrote = 0;
    return true;
  }
  constexpr size_t kMost = 1u << 30;  // ISA-L counts in 32 bits
  inLen = std::min(inLen, kMost);
  outLen = std::min(outLen, kMost);
  s_->next_in = const_cast<unsigned char*>(in);
  s_->avail_in = static_cast<uint32_t>(inLen);
  s_->next_out = out;
  s_->avail_out = static_cast<uint32_t>(outLen);
  int rc = isal_inflate(s_.get());
  used = inLen - s_->avail_in;
  wrote = outLen - s_->avail_out;
  if (rc != ISAL_DECOMP_OK) return false;
  if (s_->block_state == ISAL_BLOCK_FINISH) {
    used = inLen;
    return restart();
  }
  return true;
}

void Inflater::endMessage() {
  ended_ = false;
  if (fresh_) reset();
}

void Inflater::reset() {
  isal_inflate_reset(s_.get());
  s_->crc_flag = ISAL_DEFLATE;
}

// A final block ends the stream but not the shared window: the next
// message may still refer to what came before. ISA-L keeps that window at
// the end of its own output buffer once all output is handed out.
bool Inflater::restart() {
  ended_ = true;
  if (fresh_) {
    reset();
    return true;
  }
  uint32_t have = static_cast<uint32_t>(s_->tmp_out_valid);
  if (s_->tmp_out_processed != s_->tmp_out_valid || have > sizeof s_->tmp_out_buffer) return false;
  uint32_t len = std::min<uint32_t>(have, ISAL_DEF_HIST_SIZE);
  unsigned char window[ISAL_DEF_HIST_SIZE];
  std::memcpy(window, s_->tmp_out_buffer + have - len, len);
  reset();
  return isal_inflate_set_dict(s_.get(), window, len) == COMP_OK;
}

}  // namespace nostr
