// The only translation unit of the client that includes Beast.
#include "nostr/relay/connection.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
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
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <simdjson.h>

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

// A TCP socket that reads in large chunks. Beast asks for at most 1536 bytes
// of frame header at a time and reads each payload separately, so a stream
// of 4 KB events would otherwise cost two receive calls (and two
// acknowledgements on the wire) per message.
//
// Once the handshake is done it also follows the frame boundaries and never
// hands Beast a byte past the end of the current frame. Between messages
// Beast then holds nothing buffered, so when a whole plain data message is
// already here it can be read synchronously: no receive call, no completion
// to schedule, no reactor poll.
class BufferedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit BufferedSocket(const asio::any_io_executor& ex) : sock_(ex), store_(new char[kSize]) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() noexcept { return sock_; }

  // Called once the opening handshake succeeded.
  void startFrames() {
    // A response that went on past its header (it cannot, with status 101)
    // leaves Beast holding bytes this layer cannot see.
    if (headerDone_ && !pastHeader_) framing_ = true;
  }

  // Whether the next message is wholly here and Beast can read it without
  // waiting, writing or failing: uncompressed, unmasked data frames within
  // the size limit, text that is valid UTF-8 frame by frame, no control
  // frame among them. Anything else takes the asynchronous path.
  bool wholeMessageBuffered(size_t maxSize) const {
    if (!framing_ || frameLeft_ != 0) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(store_.get());
    size_t pos = begin_, total = 0;
    bool first = true, text = false;
    while (true) {
      auto h = parseHeader(pos);
      if (!h || h->masked || (p[pos] & 0x70) != 0) return false;
      unsigned op = p[pos] & 0x0f;
      if (first ? (op != 1 && op != 2) : op != 0) return false;
      if (first) text = op == 1;
      size_t payload = pos + h->headerLen;
      if (h->payloadLen > end_ - payload) return false;
      total += h->payloadLen;
      if (total > maxSize) return false;
      if (text && !simdjson::validate_utf8(store_.get() + payload, h->payloadLen)) return false;
      bool fin = (p[pos] & 0x80) != 0;
      pos = payload + h->payloadLen;
      if (fin) return true;
      first = false;
    }
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (asio::buffer_size(buffers) == 0) return 0;
    size_t n = handOut(buffers);
    if (n == 0) ec = asio::error::would_block;  // never, after wholeMessageBuffered
    return n;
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
    return sock_.write_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return sock_.write_some(buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(ReadOp<Buffers>{this, buffers}, token,
                                                                                sock_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return sock_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  static constexpr size_t kSize = 65536;

  struct Header {
    size_t headerLen;
    uint64_t payloadLen;
    bool masked;
  };

  // The frame header starting at store_[pos], if all of it is here.
  std::optional<Header> parseHeader(size_t pos) const {
    const auto* p = reinterpret_cast<const unsigned char*>(store_.get());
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

  // How many buffered bytes may go to Beast now; 0 means more must be read.
  size_t handable() {
    size_t have = end_ - begin_;
    if (!framing_) {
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
    if (frameLeft_ == 0) {
      auto h = parseHeader(begin_);
      if (!h) return 0;
      // A length past what memory can hold is Beast's to refuse; until then
      // the frame simply has no end in sight.
      frameLeft_ = h->payloadLen > std::numeric_limits<size_t>::max() - h->headerLen
                       ? std::numeric_limits<size_t>::max()
                       : h->headerLen + static_cast<size_t>(h->payloadLen);
    }
    return std::min(have, frameLeft_);
  }

  template <class Buffers>
  size_t handOut(const Buffers& buffers) {
    size_t limit = handable();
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

  // Room at the end of the store for the next receive.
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

  template <class Buffers>
  struct ReadOp {
    BufferedSocket* s;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      if (!started) {
        started = true;
        if (asio::buffer_size(buffers) == 0 || s->handable() > 0) {
          // Completing inline would break the promise that a handler never
          // runs inside the call that started it.
          asio::post(s->sock_.get_executor(), std::move(self));
          return;
        }
        s->sock_.async_read_some(s->space(), std::move(self));
        return;
      }
      s->end_ += n;
      if (ec) return self.complete(ec, 0);
      if (asio::buffer_size(buffers) > 0 && s->handable() == 0) {
        // Part of a frame header: read on.
        s->sock_.async_read_some(s->space(), std::move(self));
        return;
      }
      self.complete(ec, s->handOut(buffers));
    }
  };

  tcp::socket sock_;
  std::unique_ptr<char[]> store_;
  size_t begin_ = 0, end_ = 0;
  bool framing_ = false;
  int headerMatch_ = 0;
  bool headerDone_ = false, pastHeader_ = false;
  size_t frameLeft_ = 0;  // of the current frame, header included
};

template <class Handler>
void async_teardown(beast::role_type role, BufferedSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

inline void teardown(beast::role_type role, BufferedSocket& s, boost::system::error_code& ec) {
  websocket::teardown(role, s.next_layer(), ec);
}

template <class Stream>
struct StreamImpl;

}  // namespace

struct Connection::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<Result<void>> write(Context ctx, std::string_view msg) = 0;
  virtual asio::awaitable<Result<void>> read(Context ctx, std::string& sink) = 0;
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

  asio::awaitable<Result<void>> read(Context ctx, std::string& sink) override {
    auto buf = asio::dynamic_buffer(sink);
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, BufferedSocket>) {
      if (ctx.done()) co_return base::FailWrap("failed to get reader", ctxError(ctx));
      if (ws.next_layer().wholeMessageBuffered(kMaxMessageSize)) {
        ws.read(buf, ec);
        co_return readResult(ec);
      }
    }
    auto r = co_await race(ctx, ws.async_read(buf, tuple_awaitable));
    if (!r) co_return base::FailWrap("failed to get reader", ctxError(ctx));
    ec = std::get<0>(*r);
    co_return readResult(ec);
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
void configure(Impl& impl, const RequestHeader* header, bool defaults) {
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  impl.ws.set_option(pmd);
  impl.ws.read_message_max(kMaxMessageSize);
  RequestHeader fields = header ? *header : RequestHeader{};
  impl.ws.set_option(websocket::stream_base::decorator([fields, defaults](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    if (defaults) req.set(beast::http::field::user_agent, UserAgent());
    for (const auto& [k, v] : fields) req.insert(k, v);
  }));
  impl.watchPongs();
}

template <class Impl>
asio::awaitable<Result<void>> handshake(Impl& impl, const Context& ctx, const Target& t) {
  auto r = co_await race(ctx, impl.ws.async_handshake(t.hostHeader, t.path, tuple_awaitable));
  if (!r) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
  if (auto [ec] = *r; ec) co_return base::FailWrap("failed to WebSocket dial", Error(ec.message()));
  co_return Result<void>{};
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

asio::awaitable<Result<void>> Connection::WriteMessage(Context ctx, std::string_view message) {
  auto impl = impl_;
  co_return co_await impl->write(std::move(ctx), message);
}

asio::awaitable<Result<void>> Connection::ReadMessage(Context ctx, std::string& sink) {
  auto impl = impl_;
  co_return co_await impl->read(std::move(ctx), sink);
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
                                                                  const RequestHeader* header, const TLSConfig* tls) {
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
    auto impl = std::make_shared<StreamImpl<BufferedSocket>>(ex);
    configure(*impl, header, defaults);
    auto c = co_await race(ctx, asio::async_connect(beast::get_lowest_layer(impl->ws), endpoints, tuple_awaitable));
    if (!c) co_return base::FailWrap("failed to WebSocket dial", ctxError(ctx));
    if (auto [ec, ep] = *c; ec) co_return tl::unexpected(dialError(ec));
    auto h = co_await handshake(*impl, ctx, t);
    if (!h) co_return tl::unexpected(h.error());
    impl->ws.next_layer().startFrames();
    co_return std::make_unique<Connection>(impl);
  }

  auto tlsContext = (tls && !tls->caFile.empty()) ? makeTLSContext(tls) : defaultTLSContext();
  if (!tlsContext) co_return base::FailWrap("failed to WebSocket dial", tlsContext.error());
  auto impl = std::make_shared<StreamImpl<beast::ssl_stream<tcp::socket>>>(ex, *tlsContext);
  configure(*impl, header, defaults);
  SSL* ssl = impl->ws.next_layer().native_handle();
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
  auto hs = co_await race(ctx, impl->ws.next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable));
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
  auto h = co_await handshake(*impl, ctx, t);
    if (!h) co_return tl::unexpected(h.error());
  co_return std::make_unique<Connection>(impl);
}

}  // namespace nostr
