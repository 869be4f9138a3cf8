#pragma once

// The buffered frame reader, private to the connection: asio, not Beast,
// which reads through it.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>
#include <simdjson.h>

#include "nostr/relay/deflate_negotiation.hpp"
#include "nostr/relay/frame_header.hpp"
#include "nostr/relay/inflater.hpp"
#include "nostr/relay/tls_record_reader.hpp"

namespace nostr {

namespace asio = boost::asio;

// A TLS transport: asio's stream, or one with the same handle.
template <class Next>
concept TLSTransport = requires(Next& n) { { n.native_handle() } -> std::convertible_to<SSL*>; };

// A stream (TCP, or TLS over TCP) read in large chunks, beneath Beast. Beast
// asks for at most 1536 bytes of frame header at a time and reads each
// payload separately, so a stream of 4 KB events would otherwise cost two
// reads per message.
//
// Once the handshake is done it also follows the frame boundaries and never
// hands Beast a byte past the end of the current frame. Between messages
// Beast then holds nothing buffered, so when a whole message is already here
// it can be read synchronously: no read call, no completion to schedule.
//
// permessage-deflate is negotiated by this layer, not Beast: compressed
// messages are inflated here with ISA-L, either straight into the
// reader's string when a whole message is here, or into plain frames handed
// to Beast, which then sees an ordinary uncompressed stream and keeps doing
// its checks (size limit, UTF-8, control frames). Frames that break the
// extension's rules (RSV1 on a control or continuation frame) reach Beast as
// they are, and Beast fails them as protocol errors.
template <class Next>
class BufferedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit BufferedStream(Args&&... args)
      : next_(std::forward<Args>(args)...), store_(new unsigned char[kSize + sizeof kDeflateTail]) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }

  // Called once the opening handshake succeeded, with the agreed terms of
  // permessage-deflate if any. False when frames cannot be followed.
  bool startFrames(const std::optional<DeflateTerms>& deflate) {
    // A response that went on past its header (it cannot, with status 101)
    // leaves Beast holding bytes this layer cannot see.
    if (!headerDone_ || pastHeader_) return !deflate;
    if (deflate) {
      inflater_ = std::make_unique<Inflater>(deflate->freshEachMessage);
    }
    framing_ = true;
    if constexpr (kTLS) {
      readTLSDirectly();
    } else {
      // Synchronous reads only ever pull what is already here; asio's
      // asynchronous operations are not affected.
      boost::system::error_code ec;
      next_.non_blocking(true, ec);
      pullable_ = !ec;
    }
    return true;
  }

  // Moves whatever the transport holds without waiting into the store, when
  // that is possible (after the handshake: plain TCP, or TLS read directly);
  // true if anything was added.
  bool pullBuffered() {
    if (!canPull()) return false;
    size_t had = end_ - begin_;
    if constexpr (kTLS)
      pullTLS();
    else
      pullTCP();
    return end_ - begin_ > had;
  }

  // Before the TLS close handshake, which asio reads through its own buffers.
  void stopReadingDirectly() {
    if constexpr (kTLS) {
      if (!direct_) return;
      StopReadingTLSRecords(next_.native_handle());
      direct_ = false;
    }
  }

  // Whether the next message is wholly here and Beast can read it without
  // waiting, writing or failing: uncompressed, unmasked data frames within
  // the size limit, text that is valid UTF-8 frame by frame, no control
  // frame among them. Anything else takes the asynchronous path.
  bool wholeMessageBuffered(size_t maxSize) const {
    if (!betweenMessages()) return false;
    size_t pos = begin_, total = 0;
    bool first = true, text = false;
    while (true) {
      auto h = parseHeader(pos);
      if (!h || h->masked || !h->minimal || (store_[pos] & 0x70) != 0) return false;
      unsigned op = store_[pos] & 0x0f;
      if (first ? (op != 1 && op != 2) : op != 0) return false;
      if (first) text = op == 1;
      size_t payload = pos + h->headerLen;
      if (h->payloadLen > end_ - payload) return false;
      total += h->payloadLen;
      if (total > maxSize) return false;
      if (text && !simdjson::validate_utf8(reinterpret_cast<const char*>(&store_[payload]), h->payloadLen))
        return false;
      bool fin = (store_[pos] & 0x80) != 0;
      pos = payload + h->payloadLen;
      if (fin) return true;
      first = false;
    }
  }

  // When the next message is compressed and wholly here, with no control
  // frame among its frames, inflates it onto the end of sink and returns
  // true. A message that turns out too large or not UTF-8 is left to Beast
  // to fail as a plain frame that breaks the same rule; corrupt data fails
  // the next read.
  bool takeCompressedMessage(std::string& sink, size_t maxSize) {
    if (!inflater_ || !betweenMessages()) return false;
    size_t pos = begin_, packed = 0;
    bool first = true;
    unsigned op = 0;
    while (true) {
      auto h = parseHeader(pos);
      if (!h || h->masked || !h->minimal) return false;
      unsigned char b0 = store_[pos];
      if (first) {
        op = b0 & 0x0f;
        if ((b0 & 0x70) != 0x40 || (op != 1 && op != 2)) return false;
      } else if ((b0 & 0x7f) != 0) {
        return false;
      }
      size_t payload = pos + h->headerLen;
      if (h->payloadLen > end_ - payload) return false;
      pos = payload + h->payloadLen;
      packed += h->payloadLen;
      first = false;
      if (b0 & 0x80) break;
    }
    const size_t messageEnd = pos;

    const size_t old = sink.size(), cap = maxSize + 1;  // cap: the first byte over the limit
    // Room for what most text inflates to, so that one call makes all of it.
    size_t room = std::min(cap, 4 * (messageEnd - begin_) + 1024), made = 0;
    sink.resize(old + room);
    // Inflates one piece (the last ends with the deflate tail); false on
    // corrupt data. Stops at cap.
    auto feed = [&](const unsigned char* in, size_t len, bool last) {
      while (made < cap) {
        if (made == room) {
          room = room > cap / 2 ? cap : 2 * room;
          sink.resize(old + room);
        }
        size_t used, wrote;
        auto* out = reinterpret_cast<unsigned char*>(sink.data()) + old + made;
        if (!inflater_->run(in, len, last, out, room - made, used, wrote)) return false;
        in += used;
        len -= used;
        made += wrote;
        // The inflater had room left, so nothing of this piece waits inside it.
        if (made < room && (len == 0 || (used == 0 && wrote == 0))) return true;
      }
      return true;
    };
    bool ok = true;
    for (pos = begin_; ok && pos < messageEnd && made < cap;) {
      auto h = parseHeader(pos);
      unsigned char* payload = &store_[pos + h->headerLen];
      size_t len = h->payloadLen;
      pos += h->headerLen + len;
      if (pos < messageEnd || packed == 0) {
        ok = feed(payload, len, false);
        continue;
      }
      // The tail goes in place after the last payload, so that a message
      // takes one call: ISA-L moves its whole 32 KB window on every call,
      // even one that makes no output.
      unsigned char after[sizeof kDeflateTail];
      std::memcpy(after, payload + len, sizeof after);
      std::memcpy(payload + len, kDeflateTail, sizeof kDeflateTail);
      ok = feed(payload, len + sizeof kDeflateTail, true);
      std::memcpy(payload + len, after, sizeof after);
    }
    begin_ = messageEnd;
    sink.resize(old + (ok && made < cap ? made : 0));
    if (!ok) {
      error_ = BadCompressedData();
      return false;
    }
    if (made == cap) {
      queueRefusal(op, false, maxSize);
      return false;
    }
    if (op == 1 && !simdjson::validate_utf8(sink.data() + old, made)) {
      sink.resize(old);
      queueRefusal(op, true, maxSize);
      return false;
    }
    inflater_->endMessage();
    return true;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (asio::buffer_size(buffers) == 0) return 0;
    if (ready() == 0) {
      ec = error_ ? error_ : asio::error::would_block;  // never, after wholeMessageBuffered
      return 0;
    }
    return handOut(buffers);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Nothing is written synchronously: that could block the io thread on a
  // peer that stops reading. Beast writes here only to refuse a message it
  // was handed whole, which the checks above rule out.
  template <class Buffers>
  size_t write_some(const Buffers&, boost::system::error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    write_some(buffers, ec);
    throw boost::system::system_error(ec);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(ReadOp<Buffers>{this, buffers}, token,
                                                                                next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  static constexpr size_t kSize = 65536;
  // Plain frames made from compressed ones: room for the largest header,
  // then the payload.
  static constexpr size_t kHeadRoom = kMaxUnmaskedHeader, kOutChunk = 65536;

  // Beast is between messages and nothing is half handed over.
  bool betweenMessages() const {
    return framing_ && frameLeft_ == 0 && !zMessage_ && !plainMessage_ && outBegin_ == outEnd_ && !error_;
  }

  // The frame header starting at store_[pos], if all of it is here.
  std::optional<FrameHeader> parseHeader(size_t pos) const { return ParseFrameHeader(&store_[pos], end_ - pos); }

  // How many bytes may go to Beast now; 0 means more must be read first (or
  // the stream failed).
  size_t ready() {
    if (outBegin_ < outEnd_) return outEnd_ - outBegin_;
    if (!framing_) {
      size_t have = end_ - begin_;
      if (headerDone_) return have;
      // Up to the end of the response header, so that no frame bytes sit in
      // Beast's buffer when the handshake ends.
      int match = headerMatch_;
      for (size_t i = begin_; i < end_; i++) {
        match = store_[i] == "\r\n\r\n"[match] ? match + 1 : (store_[i] == '\r' ? 1 : 0);
        if (match == 4) return i + 1 - begin_;
      }
      return have;
    }
    while (!error_) {
      if (frameLeft_ > 0) return std::min(end_ - begin_, frameLeft_);
      if (zFrameOpen_) {
        inflateSome();
        if (outBegin_ < outEnd_) return outEnd_ - outBegin_;
        if (zFrameOpen_) return 0;  // more input first
        continue;                   // the frame ended with nothing to show
      }
      auto h = parseHeader(begin_);
      if (!h) return 0;
      unsigned char b0 = store_[begin_];
      unsigned op = b0 & 0x0f;
      bool opens = inflater_ && !zMessage_ && !plainMessage_ && (b0 & 0x70) == 0x40 && (op == 1 || op == 2);
      bool continues = zMessage_ && (b0 & 0x7f) == 0;
      if (!h->masked && !h->minimal && (opens || continues)) {
        queueLongFormHeader(b0, h->headerLen, opens ? op : zSent_ ? 0 : zOp_);
        return outEnd_ - outBegin_;
      }
      if (!h->masked && (opens || continues)) {
        if (opens) {
          zMessage_ = true;
          zOp_ = op;
          zSent_ = false;
          zPacked_ = 0;
        }
        begin_ += h->headerLen;
        zFrameOpen_ = true;
        zLeft_ = h->payloadLen;
        zPacked_ += h->payloadLen;
        zFin_ = (b0 & 0x80) != 0;
        tailLeft_ = zFin_ && zPacked_ > 0 ? sizeof kDeflateTail : 0;
        zPending_ = false;
        continue;
      }
      // Anything else passes as it is. A length past what memory can hold is
      // Beast's to refuse; until then the frame simply has no end in sight.
      if (op == 1 || op == 2 || (op == 0 && (b0 & 0x80))) plainMessage_ = (b0 & 0x80) == 0;
      frameLeft_ = h->payloadLen > std::numeric_limits<size_t>::max() - h->headerLen
                       ? std::numeric_limits<size_t>::max()
                       : h->headerLen + static_cast<size_t>(h->payloadLen);
    }
    return 0;
  }

  // Inflates what is here of the current compressed frame (and, after its
  // last frame, the message's tail) into one plain frame in out_. Beast
  // learns of the message with the first piece of output, and at the latest
  // when the first frame ends, so that it judges whatever comes next as
  // inside a message.
  void inflateSome() {
    if (!out_) out_.reset(new unsigned char[kHeadRoom + kOutChunk]);
    unsigned char* dst = out_.get() + kHeadRoom;
    size_t made = 0;
    while (made < kOutChunk) {
      const unsigned char* in = nullptr;
      size_t len = 0;
      bool tail = zLeft_ == 0;
      if (!tail) {
        len = static_cast<size_t>(std::min<uint64_t>(end_ - begin_, zLeft_));
        in = &store_[begin_];
      } else {
        len = tailLeft_;
        in = kDeflateTail + (sizeof kDeflateTail - tailLeft_);
      }
      if (len == 0 && !zPending_) break;
      size_t used, wrote;
      if (!inflater_->run(in, len, tail, dst + made, kOutChunk - made, used, wrote)) {
        error_ = BadCompressedData();
        return;
      }
      if (tail) {
        tailLeft_ -= used;
      } else {
        begin_ += used;
        zLeft_ -= used;
      }
      made += wrote;
      // With no room left, the inflater may hold more output for this input.
      zPending_ = made == kOutChunk;
      if (used == 0 && wrote == 0) break;
    }
    bool frameDone = zLeft_ == 0 && tailLeft_ == 0 && !zPending_;
    if (frameDone) zFrameOpen_ = false;
    bool fin = frameDone && zFin_;
    if (made > 0 || fin || (frameDone && !zSent_)) queueFrame(zSent_ ? 0 : zOp_, fin, made);
    if (fin) {
      zMessage_ = false;
      inflater_->endMessage();
    }
  }

  // Puts a plain frame header in front of the len bytes of payload at
  // out_ + kHeadRoom.
  void queueFrame(unsigned op, bool fin, uint64_t len) {
    size_t n = WriteFrameHeaderBefore(out_.get() + kHeadRoom, static_cast<unsigned char>((fin ? 0x80 : 0) | op), len);
    outBegin_ = kHeadRoom - n;
    outEnd_ = kHeadRoom + (len <= kOutChunk ? len : 0);
    zSent_ = true;
  }

  // A plain frame Beast refuses the way the inflated message deserves: a
  // header announcing one byte over the limit (1009), or text that is not
  // UTF-8 (1007).
  void queueRefusal(unsigned op, bool badText, size_t maxSize) {
    if (!out_) out_.reset(new unsigned char[kHeadRoom + kOutChunk]);
    if (badText) out_[kHeadRoom] = 0xff;
    queueFrame(badText ? 1 : op, true, badText ? 1 : static_cast<uint64_t>(maxSize) + 1);
  }

  // A compressed frame whose length is written in a longer form than
  // needed: Beast gets the same header as a plain frame, without RSV1, and
  // refuses it as it refuses such a length anywhere (1002). Nothing after it
  // is read.
  void queueLongFormHeader(unsigned char b0, size_t headerLen, unsigned op) {
    if (!out_) out_.reset(new unsigned char[kHeadRoom + kOutChunk]);
    std::memcpy(out_.get(), &store_[begin_], headerLen);
    out_[0] = static_cast<unsigned char>((b0 & 0x80) | op);
    outBegin_ = 0;
    outEnd_ = headerLen;
    error_ = asio::error::invalid_argument;
  }

  template <class Buffers>
  size_t handOut(const Buffers& buffers) {
    size_t limit = ready();
    if (outBegin_ < outEnd_) {
      size_t n = asio::buffer_copy(buffers, asio::buffer(out_.get() + outBegin_, outEnd_ - outBegin_));
      outBegin_ += n;
      return n;
    }
    size_t n = asio::buffer_copy(buffers, asio::buffer(store_.get() + begin_, limit));
    if (!framing_) {
      for (size_t i = begin_; i < begin_ + n; i++) {
        if (headerDone_) {
          pastHeader_ = true;
          break;
        }
        headerMatch_ = store_[i] == "\r\n\r\n"[headerMatch_] ? headerMatch_ + 1 : (store_[i] == '\r' ? 1 : 0);
        if (headerMatch_ == 4) headerDone_ = true;
      }
    } else {
      frameLeft_ -= n;
    }
    begin_ += n;
    return n;
  }

  // Room at the end of the store for the next read.
  asio::mutable_buffer space() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (begin_ > 0) {
      std::memmove(store_.get(), store_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return asio::buffer(store_.get() + end_, kSize - end_);
  }

  static constexpr bool kTLS = TLSTransport<Next>;

  // See tls_record_reader.hpp.
  void readTLSDirectly() {
    SSL* ssl = next_.native_handle();
    // What asio's stream already took from the socket is read through it.
    pullTLS();
    if (readError_ || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0) return;
    auto& sock = next_.next_layer();
    boost::system::error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) return;
    direct_ = ReadTLSRecordsFrom(ssl, static_cast<int>(sock.native_handle()));
  }

  // Decrypts every record OpenSSL can read without waiting into the store.
  // A failure is kept until what came before it has been handed out.
  void pullTLS() {
    if (readError_) return;
    makeRoomToPull();
    end_ += PullTLSRecords(next_.native_handle(), store_.get() + end_, kSize - end_, readError_);
  }

  // Moves what is left to the front once less than half the store is free.
  void makeRoomToPull() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (begin_ > 0 && kSize - end_ < kSize / 2) {
      std::memmove(store_.get(), store_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
  }

  // Reads what the socket holds, up to the room in the store, without
  // waiting. A failure is kept until what came before it has been handed out.
  void pullTCP() {
    if (readError_) return;
    makeRoomToPull();
    if (end_ == kSize) return;
    boost::system::error_code ec;
    end_ += next_.read_some(asio::buffer(store_.get() + end_, kSize - end_), ec);
    if (ec && ec != asio::error::would_block) readError_ = ec;
  }

  bool canPull() const {
    if constexpr (kTLS)
      return direct_;
    else
      return framing_ && pullable_;
  }

  template <class Buffers>
  struct ReadOp {
    BufferedStream* s;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      if (!started) {
        started = true;
        if (asio::buffer_size(buffers) == 0 || s->ready() > 0 || s->error_ || s->readError_) {
          // Completing inline would break the promise that a handler never
          // runs inside the call that started it.
          asio::post(s->get_executor(), std::move(self));
          return;
        }
        // A plain socket's read tries the socket first anyway.
        if constexpr (kTLS) s->pullBuffered();
        if (s->ready() > 0 || s->readError_) {
          asio::post(s->get_executor(), std::move(self));
          return;
        }
        s->readMore(std::move(self));
        return;
      }
      if (s->direct_) {
        if constexpr (kTLS)
          if (!ec) s->pullTLS();
      } else {
        s->end_ += n;
      }
      if (ec) return self.complete(ec, 0);
      if (asio::buffer_size(buffers) == 0) return self.complete(ec, 0);
      if (s->ready() == 0) {
        if (s->error_) return self.complete(s->error_, 0);
        if (s->readError_) return self.complete(s->readError_, 0);
        // Part of a frame header, or compressed input still to come: read on.
        s->readMore(std::move(self));
        return;
      }
      self.complete(ec, s->handOut(buffers));
    }
  };

  // Reads from the transport, or, when reading TLS directly, waits until the
  // socket has more.
  template <class Self>
  void readMore(Self self) {
    if constexpr (kTLS) {
      if (direct_) {
        next_.next_layer().async_wait(asio::socket_base::wait_read, std::move(self));
        return;
      }
    }
    next_.async_read_some(space(), std::move(self));
  }

  Next next_;
  std::unique_ptr<unsigned char[]> store_;  // kSize, and room to put the deflate tail after a payload
  size_t begin_ = 0, end_ = 0;
  bool framing_ = false;
  int headerMatch_ = 0;
  bool headerDone_ = false, pastHeader_ = false;
  size_t frameLeft_ = 0;  // of the current frame passed as it is, header included
  bool plainMessage_ = false;  // Beast is inside a message passed as it is
  boost::system::error_code error_;
  boost::system::error_code readError_;  // of the transport, after what the store holds
  bool direct_ = false;                  // TLS records read here, not by asio's stream
  bool pullable_ = false;                // the plain socket reads without waiting

  // permessage-deflate, when agreed.
  std::unique_ptr<Inflater> inflater_;
  bool zMessage_ = false;    // inside a compressed message
  unsigned zOp_ = 0;         // its opcode
  bool zSent_ = false;       // Beast has seen its first plain frame
  bool zFrameOpen_ = false;  // inside one of its frames
  bool zFin_ = false;        // that frame is the last
  uint64_t zLeft_ = 0;       // payload bytes of that frame still to come
  uint64_t zPacked_ = 0;     // payload bytes of the message so far
  size_t tailLeft_ = 0;      // tail bytes still to inflate after the last frame
  bool zPending_ = false;    // the inflater may still hold output
  std::unique_ptr<unsigned char[]> out_;
  size_t outBegin_ = 0, outEnd_ = 0;
};

}  // namespace nostr
