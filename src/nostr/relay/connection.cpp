// The only translation unit of the client that includes Beast.
#include "nostr/relay/connection.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <isa-l/igzip_lib.h>
#include <simdjson.h>

#include "nostr/relay/socket_reader.hpp"
#include "nostr/relay/url.hpp"

namespace nostr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using base::Context;
using base::Error;
using base::Result;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Runs op unless ctx fires first; nullopt means ctx fired and op was cancelled.
template <class T>
asio::awaitable<std::optional<T>> race(const Context& ctx, asio::awaitable<T> op) {
  if (ctx.done()) co_return std::nullopt;
  // Racing a signal that never fires costs a timer and two coroutine frames
  // per operation, on every message read.
  if (ctx.IsBackground()) co_return co_await std::move(op);
  auto r = co_await (std::move(op) || ctx.wait());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

Error ctxError(const Context& ctx) { return ctx.err().value_or(base::Canceled()); }

struct Target {
  bool tls = false;
  std::string host;      // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;      // with the query
};

Result<Target> splitURL(std::string_view url) {
  Target t;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::Fail("failed to WebSocket dial: missing scheme in " + std::string(url));
  auto scheme = url.substr(0, sep);
  if (scheme == "wss")
    t.tls = true;
  else if (scheme != "ws")
    return base::Fail("failed to WebSocket dial: unsupported scheme \"" + std::string(scheme) + "\"");
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto auth = rest.substr(0, end);
  t.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  // Dialling takes what a normalizer would refuse, such as a port that is no number.
  auto authority = SplitAuthority(auth);
  if (!authority) return base::Fail("failed to WebSocket dial: bad host in " + std::string(url));
  std::string_view host = authority->bareHost();
  if (host.empty()) return base::Fail("failed to WebSocket dial: missing host in " + std::string(url));
  t.host = std::string(host);
  t.port = authority->port.empty() ? (t.tls ? "443" : "80") : std::string(authority->port);
  t.hostHeader = std::string(authority->hostPort);
  return t;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Result<std::shared_ptr<ssl::context>> makeTLSContext(const TLSConfig* cfg) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (cfg && !cfg->caFile.empty()) {
    ctx->load_verify_file(cfg->caFile, ec);
    if (ec) return base::Fail("tls: loading trust anchors from " + cfg->caFile + ": " + ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return base::Fail("tls: loading the system trust store: " + ec.message());
  }
  return ctx;
}

// The system trust store is loaded on the first wss:// dial, not at start-up,
// and again only if SSL_CERT_FILE or SSL_CERT_DIR changed since.
Result<std::shared_ptr<ssl::context>> defaultTLSContext() {
  static std::mutex mu;
  static std::shared_ptr<ssl::context> cached;
  static std::string cachedKey;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "") + '\0';
  };
  std::string key = env("SSL_CERT_FILE") + env("SSL_CERT_DIR");
  std::lock_guard lock(mu);
  if (cached && key == cachedKey) return cached;
  auto made = makeTLSContext(nullptr);
  if (!made) return made;
  cached = *made;
  cachedKey = key;
  return cached;
}

// What the opening handshake agreed about permessage-deflate.
struct DeflateTerms {
  bool freshEachMessage = false;  // server_no_context_takeover
};

// The offer every buffered dial makes. The client compresses nothing, so it
// leaves the server free to pick the client's window.
constexpr const char* kDeflateOffer = "permessage-deflate; client_max_window_bits";

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The server's Sec-WebSocket-Extensions answer to kDeflateOffer: the terms
// when it accepted permessage-deflate, nothing when it did not, an error for
// anything the offer did not allow (another extension, a parameter twice, an
// unknown parameter, a bad window size).
Result<std::optional<DeflateTerms>> readDeflateAnswer(std::string_view s) {
  std::optional<DeflateTerms> terms;
  size_t i = 0;
  auto blank = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  };
  auto token = [&] {
    blank();
    size_t from = i;
    while (i < s.size() && tokenChar(s[i])) i++;
    return s.substr(from, i - from);
  };
  auto bad = [&](const std::string& why) {
    return base::Fail("bad permessage-deflate answer \"" + std::string(s) + "\": " + why);
  };
  static constexpr std::string_view kParams[] = {"server_no_context_takeover", "client_no_context_takeover",
                                                 "server_max_window_bits", "client_max_window_bits"};
  while (true) {
    blank();
    if (i == s.size()) break;
    if (s[i] == ',') {
      i++;
      continue;
    }
    auto name = token();
    if (name.empty()) return bad("malformed list");
    if (!sameLetters(name, "permessage-deflate")) return bad("extension " + std::string(name) + " was not offered");
    if (terms) return bad("accepted twice");
    terms.emplace();
    bool seen[std::size(kParams)] = {};
    while (true) {
      blank();
      if (i == s.size() || s[i] == ',') break;
      if (s[i] != ';') return bad("malformed list");
      i++;
      auto param = token();
      std::optional<std::string> value;
      blank();
      if (i < s.size() && s[i] == '=') {
        i++;
        blank();
        if (i < s.size() && s[i] == '"') {
          value.emplace();
          for (i++; i < s.size() && s[i] != '"'; i++) {
            if (s[i] == '\\' && i + 1 < s.size()) i++;
            *value += s[i];
          }
          if (i == s.size()) return bad("unterminated quoted value");
          i++;
        } else {
          value = std::string(token());
        }
      }
      size_t which = 0;
      while (which < std::size(kParams) && !sameLetters(param, kParams[which])) which++;
      if (which == std::size(kParams)) return bad("unknown parameter " + std::string(param));
      if (seen[which]) return bad(std::string(param) + " given twice");
      seen[which] = true;
      if (which < 2) {
        if (value) return bad(std::string(param) + " takes no value");
        if (which == 0) terms->freshEachMessage = true;
      } else {
        const std::string& v = value.value_or("");
        bool bits = v == "8" || v == "9" || (v.size() == 2 && v[0] == '1' && v[1] >= '0' && v[1] <= '5');
        if (!bits) return bad(std::string(param) + " needs a window size from 8 to 15");
      }
    }
  }
  return terms;
}

class DeflateErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "permessage-deflate"; }
  std::string message(int) const override { return "permessage-deflate: invalid compressed data"; }
};

boost::system::error_code badCompressedData() {
  static const DeflateErrorCategory category;
  return {1, category};
}

// The sync-flush tail the sender strips from every compressed message. A
// message with no compressed bytes at all is taken as empty: the tail alone
// would open a stored block and garble the next message.
constexpr unsigned char kDeflateTail[4] = {0x00, 0x00, 0xff, 0xff};

// Raw DEFLATE with ISA-L (about twice as fast as zlib at inflating): one
// stream for the connection, so each message may refer back to the ones
// before it, unless the server promised not to.
class Inflater {
 public:
  explicit Inflater(bool freshEachMessage) : fresh_(freshEachMessage), s_(std::make_unique<inflate_state>()) {
    isal_inflate_init(s_.get());
    s_->crc_flag = ISAL_DEFLATE;
  }

  // Inflates from `in` into `out`; false on corrupt data. Once the sender
  // ended the stream with a final block, the rest of the message is skipped.
  bool run(const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen, size_t& used, size_t& wrote) {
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

  void endMessage() {
    ended_ = false;
    if (fresh_) reset();
  }

 private:
  void reset() {
    isal_inflate_reset(s_.get());
    s_->crc_flag = ISAL_DEFLATE;
  }

  // A final block ends the stream but not the shared window: the next
  // message may still refer to what came before. ISA-L keeps that window at
  // the end of its own output buffer once all output is handed out.
  bool restart() {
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

  bool fresh_, ended_ = false;
  std::unique_ptr<inflate_state> s_;  // some 90 KB
};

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

  // After a pull: the transport had nothing more to give (the store did not
  // fill up). False where pulling is not possible.
  bool drained() const { return canPull() && !readError_ && end_ < kSize; }

  // Before the TLS close handshake, which asio reads through its own buffers.
  void stopReadingDirectly() {
    if constexpr (kTLS) {
      if (!direct_) return;
      SSL* ssl = next_.native_handle();
      SocketReaderFallBackTo(SSL_get_rbio(ssl), SSL_get_wbio(ssl));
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
      if (!h || h->masked || (store_[pos] & 0x70) != 0) return false;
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
      if (!h || h->masked) return false;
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
    // Inflates one piece; false on corrupt data. Stops at cap.
    auto feed = [&](const unsigned char* in, size_t len) {
      while (made < cap) {
        if (made == room) {
          room = room > cap / 2 ? cap : 2 * room;
          sink.resize(old + room);
        }
        size_t used, wrote;
        auto* out = reinterpret_cast<unsigned char*>(sink.data()) + old + made;
        if (!inflater_->run(in, len, out, room - made, used, wrote)) return false;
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
        ok = feed(payload, len);
        continue;
      }
      // The tail goes in place after the last payload, so that a message
      // takes one call: ISA-L moves its whole 32 KB window on every call,
      // even one that makes no output.
      unsigned char after[sizeof kDeflateTail];
      std::memcpy(after, payload + len, sizeof after);
      std::memcpy(payload + len, kDeflateTail, sizeof kDeflateTail);
      ok = feed(payload, len + sizeof kDeflateTail);
      std::memcpy(payload + len, after, sizeof after);
    }
    begin_ = messageEnd;
    sink.resize(old + (ok && made < cap ? made : 0));
    if (!ok) {
      error_ = badCompressedData();
      return false;
    }
    if (made == cap) {
      queueRefusal(op, false);
      return false;
    }
    if (op == 1 && !simdjson::validate_utf8(sink.data() + old, made)) {
      sink.resize(old);
      queueRefusal(op, true);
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
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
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
  static constexpr size_t kHeadRoom = 10, kOutChunk = 65536;

  struct Header {
    size_t headerLen;
    uint64_t payloadLen;
    bool masked;
  };

  // Beast is between messages and nothing is half handed over.
  bool betweenMessages() const {
    return framing_ && frameLeft_ == 0 && !zMessage_ && outBegin_ == outEnd_ && !error_;
  }

  // The frame header starting at store_[pos], if all of it is here.
  std::optional<Header> parseHeader(size_t pos) const {
    const unsigned char* p = store_.get();
    if (end_ - pos < 2) return std::nullopt;
    Header h{2, p[pos + 1] & 0x7fu, (p[pos + 1] & 0x80) != 0};
    size_t extra = h.payloadLen == 126 ? 2 : h.payloadLen == 127 ? 8 : 0;
    if (end_ - pos < 2 + extra + (h.masked ? 4 : 0)) return std::nullopt;
    if (extra) {
      h.payloadLen = 0;
      for (size_t i = 0; i < extra; i++) h.payloadLen = h.payloadLen << 8 | p[pos + 2 + i];
    }
    h.headerLen = 2 + extra + (h.masked ? 4 : 0);
    return h;
  }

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
      bool opens = inflater_ && !zMessage_ && (b0 & 0x70) == 0x40 && (op == 1 || op == 2);
      bool continues = zMessage_ && (b0 & 0x7f) == 0;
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
      if (!inflater_->run(in, len, dst + made, kOutChunk - made, used, wrote)) {
        error_ = badCompressedData();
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
    unsigned char head[kHeadRoom];
    size_t n = 2;
    head[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | op);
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
    std::memcpy(out_.get() + kHeadRoom - n, head, n);
    outBegin_ = kHeadRoom - n;
    outEnd_ = kHeadRoom + (len <= kOutChunk ? len : 0);
    zSent_ = true;
  }

  // A plain frame Beast refuses the way the inflated message deserves: a
  // header announcing one byte over the limit (1009), or text that is not
  // UTF-8 (1007).
  void queueRefusal(unsigned op, bool badText) {
    if (!out_) out_.reset(new unsigned char[kHeadRoom + kOutChunk]);
    if (badText) {
      out_[kHeadRoom] = 0xff;
      queueFrame(1, true, 1);
    } else {
      queueFrame(op, true, static_cast<uint64_t>(kMaxMessageSize) + 1);
    }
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

  static constexpr bool kTLS = !std::is_same_v<Next, tcp::socket>;

  // asio's TLS stream reads at most 17 KB from the socket per operation and
  // hands out one record per read, each through a chain of completions. Once
  // the WebSocket handshake is done, records are read here instead: OpenSSL
  // reads through a socket reader, which takes as much from the socket as its
  // buffer holds, and every record already there is decrypted into the store
  // in one go. asio's stream keeps writing, and reading again for the close
  // handshake.
  void readTLSDirectly() {
    SSL* ssl = next_.native_handle();
    // What asio's stream already took from the socket is read through it.
    pullTLS();
    if (readError_ || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0) return;
    auto& sock = next_.next_layer();
    boost::system::error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) return;
    BIO* direct = NewSocketReader(static_cast<int>(sock.native_handle()));
    if (!direct) return;
    SSL_set0_rbio(ssl, direct);
    // asio has OpenSSL free its read buffer whenever it is drained, which
    // without read-ahead is after every record: freed and allocated again
    // each time.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    // A renegotiation would need asio's reads while writing.
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    direct_ = true;
  }

  // Decrypts every record OpenSSL can read without waiting into the store.
  // A failure is kept until what came before it has been handed out.
  void pullTLS() {
    if (readError_) return;
    SSL* ssl = next_.native_handle();
    makeRoomToPull();
    while (end_ < kSize) {
      size_t n = 0;
      ERR_clear_error();
      errno = 0;
      if (SSL_read_ex(ssl, store_.get() + end_, kSize - end_, &n) == 1) {
        end_ += n;
        continue;
      }
      int e = SSL_get_error(ssl, 0);
      if (e == SSL_ERROR_WANT_READ) return;
      readError_ = tlsReadError(e);
      return;
    }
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

  // The errors asio's stream reports for the same failures.
  static boost::system::error_code tlsReadError(int e) {
    namespace sslerr = asio::ssl::error;
    if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (e == SSL_ERROR_SYSCALL && errno != 0) return {errno, boost::system::system_category()};
    unsigned long code = ERR_get_error();
    if (e == SSL_ERROR_SYSCALL || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return sslerr::stream_truncated;
    if (e == SSL_ERROR_SSL) return {static_cast<int>(code), asio::error::get_ssl_category()};
    return sslerr::unexpected_result;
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
        next_.next_layer().async_wait(tcp::socket::wait_read, std::move(self));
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

template <class Next, class Handler>
void async_teardown(beast::role_type role, BufferedStream<Next>& s, Handler&& handler) {
  s.stopReadingDirectly();
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, BufferedStream<Next>& s, boost::system::error_code& ec) {
  s.stopReadingDirectly();
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Stream>
struct StreamImpl;

}  // namespace

struct Connection::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<Result<void>> write(Context ctx, std::string_view msg) = 0;
  virtual asio::awaitable<Result<void>> read(Context ctx, std::string& sink,
                                             std::chrono::steady_clock::duration gather) = 0;
  virtual asio::awaitable<Result<void>> ping(Context ctx, std::chrono::steady_clock::duration timeout) = 0;
  virtual asio::awaitable<Result<void>> close(std::chrono::steady_clock::duration timeout) = 0;
};

namespace {

template <class Stream>
struct StreamImpl final : Connection::Impl {
  std::shared_ptr<ssl::context> tlsContext;  // outlives the stream
  websocket::stream<Stream> ws;
  uint64_t pingSeq = 0;
  std::string expectedPong;
  bool pongSeen = false;
  asio::steady_timer* pongWaiter = nullptr;

  explicit StreamImpl(asio::any_io_executor ex) : ws(ex) {}
  StreamImpl(asio::any_io_executor ex, std::shared_ptr<ssl::context> tls)
      : tlsContext(std::move(tls)), ws(ex, *tlsContext) {}

  void watchPongs() {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong || pongSeen || expectedPong.empty()) return;
      if (payload != expectedPong) return;  // a late answer to an earlier ping
      pongSeen = true;
      if (pongWaiter) pongWaiter->cancel();
    });
  }

  std::string closedText() const {
    auto r = ws.reason();
    return "received close frame: status = " + std::to_string(static_cast<unsigned>(r.code)) +
           " and reason = \"" + std::string(r.reason.data(), r.reason.size()) + "\"";
  }

  asio::awaitable<Result<void>> write(Context ctx, std::string_view msg) override {
    ws.text(true);
    auto r = co_await race(ctx, ws.async_write(asio::buffer(msg.data(), msg.size()), tuple_awaitable));
    if (!r) co_return base::FailWrap("failed to write message", ctxError(ctx));
    auto [ec, n] = *r;
    if (ec) co_return base::FailWrap("failed to write message", Error(ec.message()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> read(Context ctx, std::string& sink,
                                     std::chrono::steady_clock::duration gather) override {
    if (ctx.done()) co_return base::FailWrap("failed to get reader", ctxError(ctx));
    auto here = readBuffered(sink);
    if (!here && gather > std::chrono::steady_clock::duration::zero() && ws.next_layer().drained()) {
      // A sleep, not a timer: the socket stays registered with the reactor,
      // so a timer wait would still be woken by every packet that arrives.
      // The thread's other work waits at most this long.
      std::this_thread::sleep_for(gather);
      here = readBuffered(sink);
    }
    if (here) co_return std::move(*here);
    auto buf = asio::dynamic_buffer(sink);
    auto r = co_await race(ctx, ws.async_read(buf, tuple_awaitable));
    if (!r) co_return base::FailWrap("failed to get reader", ctxError(ctx));
    co_return readResult(std::get<0>(*r));
  }

  // The next message when it is wholly here and can be taken without
  // waiting; nothing when reading it has to wait for the transport.
  std::optional<Result<void>> readBuffered(std::string& sink) {
    // Beast sizes a read from the last frame header before it looks at the
    // stream's state, and a header it refused inside a message leaves that
    // header half taken; a stream that is no longer open gives nothing more.
    if (!ws.is_open()) return readResult(asio::error::operation_aborted);
    auto& layer = ws.next_layer();
    for (int pulled = 0; pulled < 2; pulled++) {
      if (layer.takeCompressedMessage(sink, kMaxMessageSize)) return Result<void>{};
      if (layer.wholeMessageBuffered(kMaxMessageSize)) {
        auto buf = asio::dynamic_buffer(sink);
        boost::system::error_code ec;
        ws.read(buf, ec);
        return readResult(ec);
      }
      if (pulled == 0 && !layer.pullBuffered()) break;
    }
    return std::nullopt;
  }

  Result<void> readResult(const boost::system::error_code& ec) const {
    if (ec == websocket::error::message_too_big)
      return base::FailWrap("failed to read message", Error("read limited at " + std::to_string(kMaxMessageSize + 1) + " bytes"));
    if (ec == websocket::error::closed) return base::FailWrap("failed to get reader", Error(closedText()));
    if (ec) return base::FailWrap("failed to get reader", Error(ec.message()));
    return {};
  }

  asio::awaitable<Result<void>> ping(Context ctx, std::chrono::steady_clock::duration timeout) override {
    auto ex = co_await asio::this_coro::executor;
    Context pctx = ctx.WithTimeout(ex, timeout, Error("ping took too long"));
    expectedPong = std::to_string(++pingSeq);
    pongSeen = false;
    websocket::ping_data payload(expectedPong.data(), expectedPong.size());
    auto sent = co_await race(pctx, ws.async_ping(payload, tuple_awaitable));
    if (!sent) co_return base::FailWrap("failed to ping", ctxError(pctx));
    if (auto [ec] = *sent; ec) co_return base::FailWrap("failed to ping", Error(ec.message()));
    if (!pongSeen) {
      asio::steady_timer waiter(ex, asio::steady_timer::time_point::max());
      pongWaiter = &waiter;
      co_await race(pctx, waiter.async_wait(tuple_awaitable));
      pongWaiter = nullptr;
    }
    if (!pongSeen)
      co_return base::FailWrap("failed to ping", base::Wrap("failed to wait for pong", ctxError(pctx)));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> close(std::chrono::steady_clock::duration timeout) override {
    auto ex = co_await asio::this_coro::executor;
    Context cctx = Context().WithTimeout(ex, timeout);
    auto r = co_await race(cctx, ws.async_close(websocket::close_reason(websocket::close_code::normal), tuple_awaitable));
    boost::system::error_code ignored;
    if (!r) {
      beast::get_lowest_layer(ws).close(ignored);
      co_return base::Fail("failed to close WebSocket: the peer did not answer the close frame");
    }
    if (auto [ec] = *r; ec) {
      beast::get_lowest_layer(ws).close(ignored);
      co_return base::FailWrap("failed to close WebSocket", Error(ec.message()));
    }
    co_return Result<void>{};
  }
};

template <class Impl>
void configure(Impl& impl, const RequestHeader* header, bool defaults, FramePath path) {
  if (path == FramePath::Plain) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    impl.ws.set_option(pmd);
  }
  impl.ws.read_message_max(kMaxMessageSize);
  RequestHeader fields = header ? *header : RequestHeader{};
  bool offer = path == FramePath::Buffered;
  impl.ws.set_option(websocket::stream_base::decorator([fields, defaults, offer](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    if (defaults) req.set(beast::http::field::user_agent, UserAgent());
    if (offer) req.set(beast::http::field::sec_websocket_extensions, kDeflateOffer);
    for (const auto& [k, v] : fields) req.insert(k, v);
  }));
  impl.watchPongs();
}

// The answer's extension fields as one list.
std::string extensionsOf(const websocket::response_type& res) {
  std::string all;
  auto [from, to] = res.equal_range(beast::http::field::sec_websocket_extensions);
  for (auto it = from; it != to; ++it) {
    if (!all.empty()) all += ", ";
    all.append(it->value().data(), it->value().size());
  }
  return all;
}

// Messages are small and often come in pairs (a CLOSE, then an EVENT): with
// Nagle's algorithm the second waits for the relay's delayed ACK of the
// first, some 40 ms on Linux, so every message goes out as it is written.
void sendAtOnce(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
}

template <class Impl>
asio::awaitable<Result<void>> handshake(Impl& impl, const Context& ctx, const Target& t, FramePath path) {
  websocket::response_type res;
  auto r = co_await race(ctx, impl.ws.async_handshake(res, t.hostHeader, t.path, tuple_awaitable));
  if (!r) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
  if (auto [ec] = *r; ec) co_return base::FailWrap("failed to WebSocket dial", Error(ec.message()));
  if (path == FramePath::Plain) co_return Result<void>{};
  auto terms = readDeflateAnswer(extensionsOf(res));
  if (!terms) co_return base::FailWrap("failed to WebSocket dial", terms.error());
  if (!impl.ws.next_layer().startFrames(*terms))
    co_return base::Fail("failed to WebSocket dial: cannot follow the frames after the handshake");
  co_return Result<void>{};
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

asio::awaitable<Result<void>> Connection::WriteMessage(Context ctx, std::string_view message) {
  auto impl = impl_;
  co_return co_await impl->write(std::move(ctx), message);
}

asio::awaitable<Result<void>> Connection::ReadMessage(Context ctx, std::string& sink,
                                                      std::chrono::steady_clock::duration gather) {
  auto impl = impl_;
  co_return co_await impl->read(std::move(ctx), sink, gather);
}

asio::awaitable<Result<void>> Connection::Ping(Context ctx, std::chrono::steady_clock::duration timeout) {
  auto impl = impl_;
  co_return co_await impl->ping(std::move(ctx), timeout);
}

asio::awaitable<Result<void>> Connection::Close(std::chrono::steady_clock::duration timeout) {
  auto impl = impl_;
  co_return co_await impl->close(timeout);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> NewConnection(Context ctx, std::string url,
                                                                  const RequestHeader* header, const TLSConfig* tls,
                                                                  FramePath path) {
  auto target = splitURL(url);
  if (!target) co_return tl::unexpected(target.error());
  const Target& t = *target;
  bool defaults = header == nullptr && tls == nullptr;
  auto ex = co_await asio::this_coro::executor;

  tcp::resolver resolver(ex);
  auto resolved = co_await race(ctx, resolver.async_resolve(t.host, t.port, tuple_awaitable));
  if (!resolved) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
  auto [rec, endpoints] = *resolved;
  if (rec) co_return base::FailWrap("failed to WebSocket dial", Error("lookup " + t.host + ": " + rec.message()));

  auto dialError = [&](const boost::system::error_code& ec) {
    return base::Wrap("failed to WebSocket dial", Error("dial tcp " + t.host + ":" + t.port + ": " + ec.message()));
  };

  if (!t.tls) {
    auto impl = std::make_shared<StreamImpl<BufferedStream<tcp::socket>>>(ex);
    configure(*impl, header, defaults, path);
    auto c = co_await race(ctx, asio::async_connect(beast::get_lowest_layer(impl->ws), endpoints, tuple_awaitable));
    if (!c) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
    if (auto [ec, ep] = *c; ec) co_return tl::unexpected(dialError(ec));
    sendAtOnce(beast::get_lowest_layer(impl->ws));
    auto h = co_await handshake(*impl, ctx, t, path);
    if (!h) co_return tl::unexpected(h.error());
    co_return std::make_unique<Connection>(impl);
  }

  auto tlsContext = (tls && !tls->caFile.empty()) ? makeTLSContext(tls) : defaultTLSContext();
  if (!tlsContext) co_return base::FailWrap("failed to WebSocket dial", tlsContext.error());
  auto impl = std::make_shared<StreamImpl<BufferedStream<beast::ssl_stream<tcp::socket>>>>(ex, *tlsContext);
  configure(*impl, header, defaults, path);
  auto& tlsStream = impl->ws.next_layer().next_layer();
  SSL* ssl = tlsStream.native_handle();
  std::string name = (tls && !tls->serverName.empty()) ? tls->serverName : t.host;
  if (isIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  auto c = co_await race(ctx, asio::async_connect(beast::get_lowest_layer(impl->ws), endpoints, tuple_awaitable));
  if (!c) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
  if (auto [ec, ep] = *c; ec) co_return tl::unexpected(dialError(ec));
  sendAtOnce(beast::get_lowest_layer(impl->ws));
  auto hs = co_await race(ctx, tlsStream.async_handshake(ssl::stream_base::client, tuple_awaitable));
  if (!hs) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
  if (auto [ec] = *hs; ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      co_return base::FailWrap("failed to WebSocket dial",
                               Error(std::string("tls: certificate of ") + name + " rejected: " +
                                     X509_verify_cert_error_string(verify)));
    ERR_clear_error();
    co_return base::FailWrap("failed to WebSocket dial", Error("tls handshake with " + name + ": " + ec.message()));
  }
  auto h = co_await handshake(*impl, ctx, t, path);
  if (!h) co_return tl::unexpected(h.error());
  co_return std::make_unique<Connection>(impl);
}

}  // namespace nostr
