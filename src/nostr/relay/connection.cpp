// The only translation unit of the client that includes Beast: the
// WebSocket stream over the buffered frame reader, its handshake, and the
// connection's operations.
#include "nostr/relay/connection.hpp"

#include <array>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "nostr/relay/buffered_stream.hpp"
#include "nostr/relay/connection_over_bytes.hpp"
#include "nostr/relay/deflate_negotiation.hpp"
#include "nostr/relay/tls_context.hpp"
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

// How long tearing down reads what the peer still sends after our end of
// the stream, waiting for its own end: long enough for a relay that is
// closing too, short enough that one holding the connection open cannot hold
// the command.
constexpr std::chrono::milliseconds kTeardownDrain{500};

// Ends the TCP stream as Beast does, our end first, then what the peer still
// sends read and dropped until its end (so that our close frame is not lost
// to a reset), but for kTeardownDrain at most; then the socket is closed.
// Over TLS no close_notify is exchanged: the close frames already were.
template <class Socket>
struct DrainOp {
  Socket& sock;
  // The operation object is moved into each read it starts, so what the timer handler or a pending
  // read refers to lives on the heap, where its address stays put.
  std::shared_ptr<asio::steady_timer> timer;
  // Shared with the timer handler. Cancelling cannot recall a handler that is already queued as
  // expired, so the handler checks this flag before it touches the socket, which may be gone by
  // then.
  std::shared_ptr<bool> over = std::make_shared<bool>(false);
  std::shared_ptr<std::array<char, 4096>> scratch = std::make_shared<std::array<char, 4096>>();
  // Tells the first call, made by async_compose with default arguments, from the later ones, which
  // are completions of a read.
  bool started = false;

  // Each successful read comes back here and starts the next, overwriting scratch. The loop ends
  // on the first read error: the peer's end of stream, a broken connection, or the abort caused by
  // the timer closing the socket.
  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, size_t = 0) {
    if (!started) {
      started = true;
      boost::system::error_code ignored;
      // An error here is dropped because the read below meets the same broken socket and ends the
      // operation.
      sock.shutdown(asio::socket_base::shutdown_send, ignored);
      timer->expires_after(kTeardownDrain);
      // Closing the socket makes the pending read complete with an error, so completion still goes
      // through the single path below and the handler is called once.
      timer->async_wait([&sock = sock, over = over](boost::system::error_code e) {
        boost::system::error_code ignored;
        if (!e && !*over) sock.close(ignored);
      });
    } else if (ec) {
      *over = true;
      timer->cancel();
      boost::system::error_code ignored;
      sock.close(ignored);
      // Whatever ended the reading counts as success: end of stream is the expected outcome, and
      // after the deadline the socket is closed all the same.
      return self.complete(boost::system::error_code());
    }
    sock.async_read_some(asio::buffer(*scratch), std::move(self));
  }
};

// Beast calls this unqualified at the end of a closing handshake and finds it through the
// namespace of its stream argument, as it does teardown below, so neither can be moved to another
// namespace or renamed.
template <class Next, class Handler>
void async_teardown(beast::role_type, BufferedStream<Next>& s, Handler&& handler) {
  auto& sock = beast::get_lowest_layer(s);
  using Socket = std::remove_reference_t<decltype(sock)>;
  auto timer = std::make_shared<asio::steady_timer>(sock.get_executor());
  // Passing sock as the last argument ties the composed operation to the socket's executor, the
  // same one the timer uses.
  asio::async_compose<Handler, void(boost::system::error_code)>(DrainOp<Socket>{sock, std::move(timer)}, handler, sock);
}

// The blocking form closes at once: it must never wait on the peer (nor
// would it be called, since nothing here fails a read synchronously).
template <class Next>
void teardown(beast::role_type, BufferedStream<Next>& s, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  auto& sock = beast::get_lowest_layer(s);
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  ec = {};
}

namespace {

// Errors arrive as the first element of a tuple instead of as exceptions. race depends on this:
// the || operator treats an exception as a branch that did not succeed and goes on waiting for the
// other one.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Runs op unless ctx fires first; nullopt means ctx fired and op was cancelled.
template <class T>
asio::awaitable<std::optional<T>> race(const Context& ctx, asio::awaitable<T> op) {
  // An awaitable does not start until it is awaited, so returning here means that op has sent and
  // read nothing.
  if (ctx.done()) co_return std::nullopt;
  // Racing a signal that never fires costs a timer and two coroutine frames
  // per operation, on every message read.
  if (ctx.IsBackground()) co_return co_await std::move(op);
  // The variant's index names the branch that finished first: 0 is op, whether it succeeded or
  // carries an error code, and 1 is the context. The losing branch is cancelled and has ended
  // before this resumes, so buffers used by op are free again on return.
  auto r = co_await (std::move(op) || ctx.wait());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// Falls back to the plain cancellation error when the context holds no error of its own.
Error ctxError(const Context& ctx) { return ctx.err().value_or(base::Canceled()); }

template <class Stream>
struct StreamImpl;

// The transport of ConnectionOverBytes: a relay that answers the handshake
// request, then has nothing to say but the bytes it was given.
class MemoryStream {
 public:
  // State shared by the stream and ConnectionOverBytes. toClient is empty until the request is
  // whole, then holds the handshake answer followed by frames; at is how much of it the client has
  // read. fromClient has its own shared_ptr so that it can be handed out and outlive the peer.
  struct Peer {
    std::string frames, toClient;
    // piece caps how many frame bytes one read returns; 0 means no cap.
    size_t at = 0, piece = 0;
    bool deflate = false, answered = false, closed = false;
    std::shared_ptr<std::string> fromClient = std::make_shared<std::string>();
  };
  using executor_type = asio::any_io_executor;

  MemoryStream(asio::any_io_executor ex, std::shared_ptr<Peer> peer) : ex_(std::move(ex)), peer_(std::move(peer)) {}
  executor_type get_executor() noexcept { return ex_; }

  void non_blocking(bool, boost::system::error_code& ec) { ec = {}; }
  // Reads go on after a shutdown until toClient is used up and then give eof, which is what ends
  // the loop in DrainOp.
  void shutdown(asio::socket_base::shutdown_type, boost::system::error_code& ec) { ec = {}; }
  void close(boost::system::error_code& ec) {
    // Checked first by reads and before anything is stored by writes, so both fail with
    // bad_descriptor from here on, even with bytes left over.
    peer_->closed = true;
    ec = {};
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    Peer& p = *peer_;
    ec = {};
    if (p.closed) ec = asio::error::bad_descriptor;
    else if (!p.answered) ec = asio::error::would_block;
    else if (p.at == p.toClient.size()) ec = asio::error::eof;
    if (ec) return 0;
    size_t n = p.toClient.size() - p.at;
    // The cap applies from the first frame byte on. With piece = 3 and 8 frame bytes left, roomy
    // buffers get 3, 3 and 2. A read that starts inside the handshake answer is not capped and may
    // carry frame bytes along with it.
    if (p.piece > 0 && p.answered && p.at >= p.toClient.size() - p.frames.size()) n = std::min(n, p.piece);
    // buffer_copy stops at the smaller side, so n becomes what really fitted in the caller's
    // buffers and at advances by just that.
    n = asio::buffer_copy(buffers, asio::buffer(p.toClient.data() + p.at, n));
    p.at += n;
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (peer_->closed) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    std::string& out = *peer_->fromClient;
    size_t n = asio::buffer_size(buffers);
    size_t had = out.size();
    out.resize(had + n);
    asio::buffer_copy(asio::buffer(out.data() + had, n), buffers);
    // The request may come in several writes, so each one tries again until the answer has been
    // made.
    if (!peer_->answered) answer();
    return n;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, Buffers b) {
          boost::system::error_code ec;
          size_t n = read_some(b, ec);
          // The work is done at once, but the handler is posted: Asio requires that a completion
          // handler does not run inside the function that started the operation.
          asio::post(ex_, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, Buffers b) {
          boost::system::error_code ec;
          size_t n = write_some(b, ec);
          asio::post(ex_, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

 private:
  // Once the request is whole: the 101 answer with the accept key made from
  // the request's, then the frames.
  void answer() {
    const std::string& req = *peer_->fromClient;
    auto end = req.find("\r\n\r\n");
    // The blank line that ends the request has not come yet; the next write calls this again.
    if (end == std::string::npos) return;
    std::string key;
    // Walks the header lines. end is itself the start of a line break, so find succeeds for the
    // last line too, and the step past it puts at beyond end and stops the loop.
    for (size_t at = 0; at < end;) {
      size_t eol = req.find("\r\n", at);
      std::string line = req.substr(at, eol - at);
      constexpr std::string_view name = "Sec-WebSocket-Key: ";
      // Field names are compared without regard to case; the rest of the line after the single
      // space is the key.
      if (line.size() > name.size() && beast::iequals(line.substr(0, name.size()), name)) key = line.substr(name.size());
      at = eol + 2;
    }
    // RFC 6455 makes the accept value from the key with this fixed GUID appended: SHA-1, then
    // base64. Beast compares it with its own and fails the handshake on a mismatch.
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // Base64 turns each 3 bytes, the last group padded, into 4 characters: 20 digest bytes give 4
    // * 7 = 28, plus 1 for the NUL that EVP_EncodeBlock writes. The length it returns leaves the
    // NUL out.
    unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int len = EVP_EncodeBlock(accept, digest, sizeof digest);
    peer_->toClient = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (peer_->deflate) peer_->toClient += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
    peer_->toClient += "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept), len) + "\r\n\r\n";
    peer_->toClient += peer_->frames;
    // Drops the request and its blank line, so that fromClient holds just what the client writes
    // after the handshake.
    peer_->fromClient->erase(0, end + 4);
    peer_->answered = true;
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Peer> peer_;
};

// What Beast calls to close the lowest layer when a timeout fires.
void beast_close_socket(MemoryStream& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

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
  // Has to be declared before ws: members are built in this order and destroyed in reverse, and
  // the TLS constructor passes *tlsContext to ws.
  std::shared_ptr<ssl::context> tlsContext;  // outlives the stream
  websocket::stream<Stream> ws;
  uint64_t pingSeq = 0;
  // Empty until the first ping, so a pong that nobody asked for is ignored. There is one slot, so
  // pings on a connection must not overlap.
  std::string expectedPong;
  bool pongSeen = false;
  // Points at a timer in the frame of a suspended ping, and is null whenever no ping is waiting.
  asio::steady_timer* pongWaiter = nullptr;

  explicit StreamImpl(asio::any_io_executor ex) : ws(ex) {}
  StreamImpl(asio::any_io_executor ex, std::shared_ptr<MemoryStream::Peer> peer) : ws(ex, std::move(peer)) {}
  StreamImpl(asio::any_io_executor ex, std::shared_ptr<ssl::context> tls)
      : tlsContext(std::move(tls)), ws(ex, *tlsContext) {}

  void watchPongs() {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong || pongSeen || expectedPong.empty()) return;
      if (payload != expectedPong) return;  // a late answer to an earlier ping
      // The flag is set even when no timer is waiting: the pong can be read before ping has
      // resumed from its own send, and ping then skips the wait.
      pongSeen = true;
      if (pongWaiter) pongWaiter->cancel();
    });
  }

  std::string closedText() const {
    auto r = ws.reason();
    // The cast prints the status as a number, as in: status = 1000 and reason = "".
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
    if (!here && gather > std::chrono::steady_clock::duration::zero() && !closing_) {
      // A timer, not a read: what arrives meanwhile waits in the socket and
      // is taken in one go, while the thread stays free for other work.
      wakeOnlyForMuch(true);
      asio::steady_timer pause(co_await asio::this_coro::executor, gather);
      auto waited = co_await race(ctx, pause.async_wait(tuple_awaitable));
      if (!waited) {
        wakeOnlyForMuch(false);
        co_return base::FailWrap("failed to get reader", ctxError(ctx));
      }
      here = readBuffered(sink);
    }
    // Whatever waits on the socket from here must be woken by any byte.
    if (!here) wakeOnlyForMuch(false);
    if (here) co_return std::move(*here);
    const size_t old = sink.size();
    auto buf = asio::dynamic_buffer(sink);
    auto r = co_await race(ctx, ws.async_read(buf, tuple_awaitable));
    if (!r) co_return base::FailWrap("failed to get reader", ctxError(ctx));
    auto [ec, n] = *r;
    if (!ec && ws.got_text() && !simdjson::validate_utf8(sink.data() + old, sink.size() - old)) {
      sink.resize(old);
      co_return co_await refuseText();
    }
    co_return readResult(ec);
  }

  // While a gather's timer runs, the socket's low-water mark keeps each
  // small message that arrives from waking the thread for nothing; a burst
  // of kGatherWakeBytes, the end of the stream or an error still wakes it.
  // Lowering the mark wakes a wait on the socket if enough is there.
  static constexpr int kGatherWakeBytes = 32768;
  bool wakeOnlyForMuch_ = false;
  bool closing_ = false;
  void wakeOnlyForMuch(bool on) {
    if (on == wakeOnlyForMuch_) return;
    wakeOnlyForMuch_ = on;
    auto& sock = beast::get_lowest_layer(ws);
    if constexpr (requires { sock.set_option(asio::socket_base::receive_low_watermark(1)); }) {
      boost::system::error_code ignored;  // without it, a gather just wakes more often
      sock.set_option(asio::socket_base::receive_low_watermark(on ? kGatherWakeBytes : 1), ignored);
    }
  }

  // Beast lets a text message through whose last frame is empty and comes
  // after a character cut short (then finds the next message's text bad);
  // such text fails the connection as any text that is not UTF-8 does.
  asio::awaitable<Result<void>> refuseText() {
    auto ex = co_await asio::this_coro::executor;
    Context cctx = Context().WithTimeout(ex, kTeardownDrain);
    auto r = co_await race(cctx, ws.async_close(websocket::close_reason(websocket::close_code::bad_payload),
                                                tuple_awaitable));
    if (!r || std::get<0>(*r)) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
    }
    co_return readResult(websocket::error::bad_frame_payload);
  }

  // The next message when it is wholly here and can be taken without
  // waiting; nothing when reading it has to wait for the transport.
  std::optional<Result<void>> readBuffered(std::string& sink) {
    // Beast sizes a read from the last frame header before it looks at the
    // stream's state, and a header it refused inside a message leaves that
    // header half taken; a stream that is no longer open gives nothing more.
    if (!ws.is_open()) return readResult(asio::error::operation_aborted);
    auto& layer = ws.next_layer();
    // Two passes at most: one over the bytes already held, and one more if pullBuffered brought
    // something in. A message still incomplete after that is left to async_read.
    for (int pulled = 0; pulled < 2; pulled++) {
      // Takes the message straight from the buffered layer, without a call to ws.read.
      if (layer.takeCompressedMessage(sink, kMaxMessageSize)) return Result<void>{};
      if (layer.wholeMessageBuffered(kMaxMessageSize)) {
        auto buf = asio::dynamic_buffer(sink);
        boost::system::error_code ec;
        // This is the blocking read, run on the executor's thread. It may be called just because
        // wholeMessageBuffered has confirmed that the bytes are here; otherwise it would stall
        // every task on that thread.
        ws.read(buf, ec);
        return readResult(ec);
      }
      if (pulled == 0 && !layer.pullBuffered()) break;
    }
    return std::nullopt;
  }

  Result<void> readResult(const boost::system::error_code& ec) const {
    // A message of exactly kMaxMessageSize bytes is accepted. The text names the first size that
    // is not: 33554433 for a limit of 33554432.
    if (ec == websocket::error::message_too_big)
      return base::FailWrap("failed to read message", Error("read limited at " + std::to_string(kMaxMessageSize + 1) + " bytes"));
    if (ec == websocket::error::closed) return base::FailWrap("failed to get reader", Error(closedText()));
    if (ec) return base::FailWrap("failed to get reader", Error(ec.message()));
    return {};
  }

  asio::awaitable<Result<void>> ping(Context ctx, std::chrono::steady_clock::duration timeout) override {
    auto ex = co_await asio::this_coro::executor;
    // Ends when either the caller's context or the timeout does; ctxError(pctx) then tells which,
    // with the text given here for the timeout.
    Context pctx = ctx.WithTimeout(ex, timeout, Error("ping took too long"));
    // Set before the ping is sent, because a concurrent read may see the pong before async_ping
    // completes. Counting gives each ping its own payload, so a late pong "1" does not satisfy
    // ping "2".
    expectedPong = std::to_string(++pingSeq);
    pongSeen = false;
    // Control frames carry at most 125 bytes; a 64-bit counter needs no more than 20 digits.
    websocket::ping_data payload(expectedPong.data(), expectedPong.size());
    auto sent = co_await race(pctx, ws.async_ping(payload, tuple_awaitable));
    if (!sent) co_return base::FailWrap("failed to ping", ctxError(pctx));
    if (auto [ec] = *sent; ec) co_return base::FailWrap("failed to ping", Error(ec.message()));
    if (!pongSeen) {
      // Used as an event, not a clock: it has no real expiry, and the control callback wakes the
      // wait by cancelling it.
      asio::steady_timer waiter(ex, asio::steady_timer::time_point::max());
      pongWaiter = &waiter;
      // The result is dropped because a cancelled wait looks like an error either way; pongSeen
      // decides the outcome.
      co_await race(pctx, waiter.async_wait(tuple_awaitable));
      // Cleared before waiter goes out of scope, or a later pong would cancel a destroyed timer.
      pongWaiter = nullptr;
    }
    if (!pongSeen)
      co_return base::FailWrap("failed to ping", base::Wrap("failed to wait for pong", ctxError(pctx)));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> close(std::chrono::steady_clock::duration timeout) override {
    // The closing handshake reads the relay's short answer.
    closing_ = true;
    wakeOnlyForMuch(false);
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

// Must run before the handshake: the decorator shapes the request, and the pong callback has to be
// in place before the first read.
template <class Impl>
void configure(Impl& impl, const RequestHeader* header, bool defaults, FramePath path) {
  // On the plain path Beast offers and handles compression itself. On the buffered path the offer
  // is written into the request by the decorator below, and handshake gives the agreed terms to
  // the buffered layer.
  if (path == FramePath::Plain) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    impl.ws.set_option(pmd);
  }
  impl.ws.read_message_max(kMaxMessageSize);
  RequestHeader fields = header ? *header : RequestHeader{};
  bool offer = path == FramePath::Buffered;
  // Captures copies, so the decorator holds no pointer to the caller's header.
  impl.ws.set_option(websocket::stream_base::decorator([fields, defaults, offer](websocket::request_type& req) {
    // Cleared first, so that without defaults the request carries a User-Agent just when the
    // caller's fields supply one.
    req.erase(beast::http::field::user_agent);
    if (defaults) req.set(beast::http::field::user_agent, UserAgent());
    if (offer) req.set(beast::http::field::sec_websocket_extensions, kDeflateOffer);
    // insert keeps repeated names as separate lines, where set would leave only the last.
    for (const auto& [k, v] : fields) req.insert(k, v);
  }));
  impl.watchPongs();
}

// The answer's extension fields as one list.
std::string extensionsOf(const websocket::response_type& res) {
  // A list field may be split over several lines with the same meaning: "a" and "b" become "a, b".
  // Without such a field the result is empty.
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
  // A failure costs latency and nothing else, so it does not fail the dial.
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
}

template <class Impl>
asio::awaitable<Result<void>> handshake(Impl& impl, const Context& ctx, const DialTarget& t, FramePath path) {
  // Kept because the buffered path has to read the extension fields of the answer after Beast has
  // accepted it.
  websocket::response_type res;
  auto r = co_await race(ctx, impl.ws.async_handshake(res, t.hostHeader, t.path, tuple_awaitable));
  if (!r) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
  if (auto [ec] = *r; ec) co_return base::FailWrap("failed to WebSocket dial", Error(ec.message()));
  if (path == FramePath::Plain) co_return Result<void>{};
  auto terms = ReadDeflateAnswer(extensionsOf(res));
  if (!terms) co_return base::FailWrap("failed to WebSocket dial", terms.error());
  // Has to follow the handshake and come before the first message is read: from here the layer
  // needs the agreed terms to follow the frames.
  if (!impl.ws.next_layer().startFrames(*terms))
    co_return base::Fail("failed to WebSocket dial: cannot follow the frames after the handshake");
  co_return Result<void>{};
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

asio::awaitable<Result<void>> Connection::WriteMessage(Context ctx, std::string_view message) {
  // The local copy keeps the implementation alive while the operation is suspended, even if the
  // Connection is destroyed meanwhile. The coroutine starts when it is awaited, so the Connection
  // must still exist at that moment. The other operations do the same.
  auto impl = impl_;
  co_return co_await impl->write(std::move(ctx), message);
}

asio::awaitable<Result<void>> Connection::ReadMessage(Context ctx, std::string& sink,
                                                      std::chrono::steady_clock::duration gather) {
  auto impl = impl_;
  co_return co_await impl->read(std::move(ctx), sink, gather);
}

asio::awaitable<Result<void>> Connection::Ping(Context ctx) {
  auto impl = impl_;
  co_return co_await impl->ping(std::move(ctx), kPingTimeout);
}

asio::awaitable<Result<void>> Connection::Ping(Context ctx, std::chrono::steady_clock::duration timeout) {
  auto impl = impl_;
  co_return co_await impl->ping(std::move(ctx), timeout);
}

asio::awaitable<Result<void>> Connection::Close() {
  auto impl = impl_;
  co_return co_await impl->close(kCloseTimeout);
}

asio::awaitable<Result<void>> Connection::Close(std::chrono::steady_clock::duration timeout) {
  auto impl = impl_;
  co_return co_await impl->close(timeout);
}

asio::awaitable<Result<BytesConnection>> ConnectionOverBytes(std::string frames, bool deflate, size_t piece,
                                                             FramePath path) {
  auto ex = co_await asio::this_coro::executor;
  auto peer = std::make_shared<MemoryStream::Peer>();
  peer->frames = std::move(frames);
  peer->deflate = deflate;
  peer->piece = piece;
  auto impl = std::make_shared<StreamImpl<BufferedStream<MemoryStream>>>(ex, peer);
  configure(*impl, nullptr, true, path);
  DialTarget t;
  t.host = t.hostHeader = "relay.test";
  t.port = "80";
  t.path = "/";
  auto h = co_await handshake(*impl, Context(), t, path);
  if (!h) co_return tl::unexpected(h.error());
  BytesConnection made;
  made.conn = std::make_unique<Connection>(impl);
  made.written = peer->fromClient;
  co_return made;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> NewConnection(Context ctx, std::string url,
                                                                  const RequestHeader* header, const TLSConfig* tls,
                                                                  FramePath path) {
  auto target = SplitDialURL(url);
  if (!target) co_return tl::unexpected(target.error());
  const DialTarget& t = *target;
  // Passing a header or a TLS configuration, even an empty one, turns the default User-Agent off.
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
    // Tries the resolved endpoints in turn until one connects; ec is the error of the last attempt
    // when none does.
    auto c = co_await race(ctx, asio::async_connect(beast::get_lowest_layer(impl->ws), endpoints, tuple_awaitable));
    if (!c) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
    if (auto [ec, ep] = *c; ec) co_return tl::unexpected(dialError(ec));
    // Needs an open socket, and async_connect opens one per endpoint it tries, so the option is
    // set after connecting.
    sendAtOnce(beast::get_lowest_layer(impl->ws));
    auto h = co_await handshake(*impl, ctx, t, path);
    if (!h) co_return tl::unexpected(h.error());
    co_return std::make_unique<Connection>(impl);
  }

  auto tlsContext = TLSContextFor(tls);
  if (!tlsContext) co_return base::FailWrap("failed to WebSocket dial", tlsContext.error());
  auto impl = std::make_shared<StreamImpl<BufferedStream<beast::ssl_stream<tcp::socket>>>>(ex, *tlsContext);
  configure(*impl, header, defaults, path);
  // The layers from the outside in are WebSocket, buffered frame reader, TLS, TCP. The TLS
  // handshake below works on its layer directly, before any WebSocket byte is sent.
  auto& tlsStream = impl->ws.next_layer().next_layer();
  SSL* ssl = tlsStream.native_handle();
  // A configured server name takes precedence over the host in the URL; the host is still what
  // gets resolved and connected to.
  std::string name = (tls && !tls->serverName.empty()) ? tls->serverName : t.host;
  // Comes before the TLS handshake, since the expected name has to be on the SSL object when the
  // handshake uses it.
  ExpectPeer(ssl, name);
  auto c = co_await race(ctx, asio::async_connect(beast::get_lowest_layer(impl->ws), endpoints, tuple_awaitable));
  if (!c) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
  if (auto [ec, ep] = *c; ec) co_return tl::unexpected(dialError(ec));
  sendAtOnce(beast::get_lowest_layer(impl->ws));
  auto hs = co_await race(ctx, tlsStream.async_handshake(ssl::stream_base::client, tuple_awaitable));
  if (!hs) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
  // The handle belongs to the stream inside impl, which is still alive here, so the error can be
  // built from the state the failed handshake left.
  if (auto [ec] = *hs; ec) co_return base::FailWrap("failed to WebSocket dial", TLSHandshakeError(ssl, name, ec.message()));
  auto h = co_await handshake(*impl, ctx, t, path);
  if (!h) co_return tl::unexpected(h.error());
  co_return std::make_unique<Connection>(impl);
}

}  // namespace nostr
