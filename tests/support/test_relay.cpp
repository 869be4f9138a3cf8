// The test relay's only translation unit with Beast in it.
#include "support/test_relay.hpp"

#include <deque>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/notifier.hpp"
#include "support/relay_fixtures.hpp"
#include "support/test_certs.hpp"

namespace qvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Holds a connection's state without naming the stream type, so RelayPeer works the same over TCP
// and TLS. The pump, the writers and the script's calls share one notifier: after a change that
// others may wait for, changed.notify() lets each waiter check its own condition.
struct RelayPeer::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<bool> write(std::string data, bool text) = 0;
  virtual asio::awaitable<bool> writeRaw(std::string data) = 0;
  virtual asio::awaitable<void> closeFrame(uint16_t code) = 0;
  virtual void dropSocket() = 0;

  Notifier changed;
  std::deque<std::string> queue;
  std::vector<std::string> all;
  std::map<std::string, std::string> headers;
  std::optional<uint16_t> closeCode;
  bool gone = false;
  bool paused = false;
  bool writing = false;
};

namespace {

template <class Stream>
struct PeerImpl final : RelayPeer::Impl {
  websocket::stream<Stream> ws;
  explicit PeerImpl(Stream s) : ws(std::move(s)) {}

  asio::awaitable<bool> write(std::string data, bool text) override {
    // Beast allows one write at a time on a stream, so writers take turns through the writing
    // flag. gone ends the wait too, and the message is then reported as not sent.
    co_await changed.until([this] { return !writing || gone; }, std::chrono::hours(1));
    if (gone) co_return false;
    writing = true;
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), tuple_awaitable);
    writing = false;
    changed.notify();
    co_return !ec;
  }

  asio::awaitable<bool> writeRaw(std::string data) override {
    co_await changed.until([this] { return !writing || gone; }, std::chrono::hours(1));
    if (gone) co_return false;
    writing = true;
    // Writes to the layer under ws, so no frame header is added. Sharing the writing flag keeps
    // these bytes out of the middle of a frame that write() is sending.
    auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(data), tuple_awaitable);
    writing = false;
    changed.notify();
    co_return !ec;
  }

  asio::awaitable<void> closeFrame(uint16_t code) override {
    co_await ws.async_close(websocket::close_reason(code), tuple_awaitable);
  }

  void dropSocket() override {
    boost::system::error_code ignored;
    // Closes the TCP socket beneath any TLS layer, so the client gets neither a close frame nor a
    // TLS shutdown.
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
    gone = true;
    changed.notify();
  }

  asio::awaitable<void> pump() {
    while (!gone) {
      // Looked at only between reads. Beast answers pings and close frames inside async_read, so
      // none are answered while the pump waits here.
      if (paused) {
        co_await changed.until([this] { return !paused || gone; }, std::chrono::hours(1));
        continue;
      }
      std::string msg;
      auto buf = asio::dynamic_buffer(msg);
      auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
      if (ec) {
        // A connection that broke without a close frame leaves closeCode empty. The code is stored
        // before the notify so that waitClosed() finds it.
        if (ec == websocket::error::closed) closeCode = static_cast<uint16_t>(ws.reason().code);
        gone = true;
        changed.notify();
        break;
      }
      all.push_back(msg);
      queue.push_back(std::move(msg));
      changed.notify();
    }
  }
};

}  // namespace

asio::awaitable<std::optional<std::string>> RelayPeer::recv(Millis timeout) {
  auto impl = impl_;
  // Messages queued before the client went are still handed out. The local impl keeps the state
  // alive while this coroutine is suspended.
  co_await impl->changed.until([&] { return !impl->queue.empty() || impl->gone; }, timeout);
  if (impl->queue.empty()) co_return std::nullopt;
  std::string m = std::move(impl->queue.front());
  impl->queue.pop_front();
  co_return m;
}

asio::awaitable<std::optional<std::string>> RelayPeer::expect(std::string_view label, Millis timeout) {
  std::string prefix = "[\"" + std::string(label) + "\"";
  // One deadline covers the skipped messages as well: of 3000 ms, 1000 spent on others leave 2000
  // for the next recv(). Skipped messages leave the queue but stay in received().
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::nullopt;
    auto m = co_await recv(left);
    if (!m) co_return std::nullopt;
    if (m->rfind(prefix, 0) == 0) co_return m;
  }
}

asio::awaitable<bool> RelayPeer::send(std::string text) { co_return co_await impl_->write(std::move(text), true); }
asio::awaitable<bool> RelayPeer::sendBinary(std::string bytes) { co_return co_await impl_->write(std::move(bytes), false); }
asio::awaitable<bool> RelayPeer::sendRaw(std::string bytes) { co_return co_await impl_->writeRaw(std::move(bytes)); }
void RelayPeer::drop() { impl_->dropSocket(); }
asio::awaitable<void> RelayPeer::close(uint16_t code) {
  auto impl = impl_;
  co_await impl->closeFrame(code);
}

asio::awaitable<std::optional<uint16_t>> RelayPeer::waitClosed(Millis timeout) {
  auto impl = impl_;
  // A paused pump could not notice the client leaving, so reading resumes first. The result is
  // empty on a timeout as well as when no close code came; gone() tells the two apart.
  impl->paused = false;
  impl->changed.notify();
  co_await impl->changed.until([&] { return impl->gone; }, timeout);
  co_return impl->closeCode;
}

void RelayPeer::pauseReading() { impl_->paused = true; }
void RelayPeer::resumeReading() {
  impl_->paused = false;
  impl_->changed.notify();
}
bool RelayPeer::gone() const { return impl_->gone; }
std::optional<uint16_t> RelayPeer::closeCode() const { return impl_->closeCode; }
const std::map<std::string, std::string>& RelayPeer::requestHeaders() const { return impl_->headers; }
const std::vector<std::string>& RelayPeer::received() const { return impl_->all; }

// Listener state shared by the accept loop and the serve() coroutines, which hold it through
// shared_from_this() while they run. peers has weak pointers, so a finished connection can be
// freed and stop() reaches only those still alive.
struct TestRelay::Impl : std::enable_shared_from_this<TestRelay::Impl> {
  asio::any_io_executor ex;
  Script script;
  Options opts;
  tcp::acceptor acceptor;
  std::unique_ptr<ssl::context> tls;
  std::list<std::weak_ptr<RelayPeer::Impl>> peers;
  int accepted = 0;
  Notifier changed;
  bool stopped = false;

  // Port 0 lets the system pick a free port, which port() can report before the accept loop has
  // run. The TestCA is read only in this constructor.
  Impl(asio::any_io_executor e, Script s, Options o)
      : ex(e), script(std::move(s)), opts(o), acceptor(e, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (opts.tls) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(opts.tls->certPem));
      tls->use_private_key(asio::buffer(opts.tls->keyPem), ssl::context::pem);
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<PeerImpl<Stream>> peer, beast::flat_buffer buf) {
    auto self = shared_from_this();
    http::request<http::string_body> req;
    // The request is read here, not by async_accept, so that its fields can be recorded; the
    // parsed request is then passed on for the handshake.
    auto [rec, rn] = co_await http::async_read(peer->ws.next_layer(), buf, req, tuple_awaitable);
    if (rec) co_return;
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      peer->headers[name] = std::string(f.value());
    }
    websocket::permessage_deflate pmd;
    pmd.server_enable = opts.deflate;
    pmd.memLevel = 8;
    pmd.compLevel = 1;  // the relay's own compression cost is not what tests and benchmarks look at
    peer->ws.set_option(pmd);
    peer->ws.read_message_max(64u << 20);
    auto [aec] = co_await peer->ws.async_accept(req, tuple_awaitable);
    if (aec) co_return;
    peers.push_back(peer);
    accepted++;
    changed.notify();
    // The pump must run alongside the script, whose recv() relies on it to fill the queue. Its
    // lambda holds peer, so the stream lives as long as a read is pending.
    asio::co_spawn(ex, [peer]() -> asio::awaitable<void> { co_await peer->pump(); }, asio::detached);
    try {
      co_await script(RelayPeer(peer));
    } catch (const std::exception&) {
    }
    // Keep answering pings and the client's close until it goes.
    co_await peer->changed.until([&] { return peer->gone || stopped; }, std::chrono::hours(1));
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    while (!stopped) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) break;
      if (tls) {
        auto peer = std::make_shared<PeerImpl<beast::ssl_stream<beast::tcp_stream>>>(
            beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls));
        // The TLS handshake has its own coroutine, so a slow client does not hold up the next
        // accept. A failed one ends here and is not counted in accepted.
        asio::co_spawn(ex, [self, peer]() -> asio::awaitable<void> {
          auto [hec] = co_await peer->ws.next_layer().async_handshake(ssl::stream_base::server, tuple_awaitable);
          if (hec) co_return;
          co_await self->serve(peer, beast::flat_buffer());
        }, asio::detached);
      } else {
        auto peer = std::make_shared<PeerImpl<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)));
        asio::co_spawn(ex, self->serve(peer, beast::flat_buffer()), asio::detached);
      }
    }
  }

  void stop() {
    // The destructor calls this even after an explicit stop(), and the second call does nothing.
    // Closing the acceptor makes the pending async_accept fail, which ends acceptLoop().
    if (stopped) return;
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& w : peers)
      if (auto p = w.lock()) p->dropSocket();
    changed.notify();
  }
};

TestRelay::TestRelay(asio::any_io_executor ex, Script script) : TestRelay(ex, std::move(script), Options{}) {}

TestRelay::TestRelay(asio::any_io_executor ex, Script script, Options opts)
    : impl_(std::make_shared<Impl>(ex, std::move(script), opts)) {
  // Started here and not in Impl's constructor, because shared_from_this() needs the shared_ptr to
  // exist.
  asio::co_spawn(ex, impl_->acceptLoop(), asio::detached);
}

TestRelay::~TestRelay() { impl_->stop(); }

// Asks the open acceptor, so port() and url() throw once stop() has closed it; take the address
// before that.
uint16_t TestRelay::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestRelay::url() const {
  // localhost is the name TestCA puts in its certificate by default, so host name checks pass with
  // it.
  if (impl_->tls) return "wss://localhost:" + std::to_string(port());
  return "ws://127.0.0.1:" + std::to_string(port());
}

int TestRelay::accepted() const { return impl_->accepted; }

asio::awaitable<bool> TestRelay::waitAccepted(int n, Millis timeout) {
  auto impl = impl_;
  co_return co_await impl->changed.until([&] { return impl->accepted >= n; }, timeout);
}

void TestRelay::stop() { impl_->stop(); }

// The filters of a REQ are not looked at. The next message is taken only after the whole reply is
// sent, so a CLOSE does not cut a reply short.
TestRelay::Script StoreScript(std::shared_ptr<const std::vector<std::string>> events) {
  return [events](RelayPeer peer) -> asio::awaitable<void> {
    while (true) {
      auto m = co_await peer.recv(std::chrono::hours(1));
      if (!m) break;
      if (m->rfind("[\"REQ\"", 0) == 0) {
        std::string id = Quoted(*m, 1);
        for (const auto& ev : *events) {
          std::string msg;
          // The fixed text takes 10 + 2 + 1 = 13 characters, so 16 extra are enough for the
          // message to be built without growing.
          msg.reserve(ev.size() + id.size() + 16);
          msg += "[\"EVENT\",\"";
          msg += id;
          msg += "\",";
          msg += ev;
          msg += ']';
          bool sent = co_await peer.send(std::move(msg));
          if (!sent) co_return;
        }
        co_await peer.send("[\"EOSE\",\"" + id + "\"]");
      } else if (m->rfind("[\"EVENT\"", 0) == 0) {
        auto at = m->find("\"id\":\"");
        // The search text is 6 characters long and an event id is 64 hex digits. It matches only
        // JSON with no space after the colon; without a match the OK carries an empty id.
        std::string id = at == std::string::npos ? "" : m->substr(at + 6, 64);
        co_await peer.send("[\"OK\",\"" + id + "\",true,\"\"]");
      }
    }
  };
}

}  // namespace qvtest
