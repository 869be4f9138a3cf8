#pragma once

#include <cstddef>
#include <memory>

#include <boost/system/error_code.hpp>

struct inflate_state;

namespace nostr {

// The sync-flush tail the sender strips from every compressed message. A
// message with no compressed bytes at all is taken as empty: the tail alone
// would open a stored block and garble the next message.
inline constexpr unsigned char kDeflateTail[4] = {0x00, 0x00, 0xff, 0xff};

// The error of a compressed message that does not inflate.
boost::system::error_code BadCompressedData();

// Raw DEFLATE with ISA-L (about twice as fast as zlib at inflating): one
// stream for the connection, so each message may refer back to the ones
// before it, unless the server promised not to.
class Inflater {
 public:
  explicit Inflater(bool freshEachMessage);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates from `in` into `out`; false on corrupt data. `last`: the
  // message's kDeflateTail ends `in`, or was given whole before. A final
  // block ends the sender's stream, and whatever follows it is a new stream
  // over the same window.
  bool run(const unsigned char* in, size_t inLen, bool last, unsigned char* out, size_t outLen, size_t& used,
           size_t& wrote);
  // Called after the last byte of each message.
  void endMessage();

 private:
  void reset();
  bool restart(bool keepAhead);

  bool fresh_;
  bool ended_ = false;  // a final block was the last thing inflated
  std::unique_ptr<inflate_state> s_;  // some 90 KB
};

}  // namespace nostr
