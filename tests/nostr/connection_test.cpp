#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "nostr/relay/connection.hpp"
#include "nostr/relay/normalize.hpp"
#include "nostr/relay/url.hpp"
#include "support/async_test.hpp"
#include "support/notifier.hpp"
#include "support/test_certs.hpp"
#include "support/test_relay.hpp"

namespace {

namespace asio = boost::asio;
using base::Context;
using nostr::Connection;
using nostr::NewConnection;
using qvtest::RelayPeer;
using qvtest::TestRelay;
using namespace std::chrono_literals;

// The one authority splitter serves the normalizer (which refuses what is not
// well formed) and the dialer (which takes it).
TEST(SplitAuthority, Table) {
  struct Case {
    std::string_view in;
    bool splits;
    std::string_view hostPort, host, bareHost, port;
    bool wellFormed;
  } cases[] = {
      {"", true, "", "", "", "", true},
      {"relay.example", true, "relay.example", "relay.example", "relay.example", "", true},
      {"u:p@w@relay.example:7777", true, "relay.example:7777", "relay.example", "relay.example", "7777", true},
      {"host:", true, "host:", "host", "host", "", true},
      {"[::1]:7777", true, "[::1]:7777", "[::1]", "::1", "7777", true},
      {"[::1]", true, "[::1]", "[::1]", "::1", "", true},
      {"[::1]x", true, "[::1]x", "[::1]", "::1", "", false},
      {"a:b:c", true, "a:b:c", "a:b", "a:b", "c", false},
      {"host:port", true, "host:port", "host", "host", "port", false},
      {"[::1", false, "", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto a = nostr::SplitAuthority(c.in);
    ASSERT_EQ(a.has_value(), c.splits) << c.in;
    // A row that must not split has no fields to compare, and reading through the empty optional
    // would be undefined.
    if (!a) continue;
    EXPECT_EQ(a->hostPort, c.hostPort) << c.in;
    EXPECT_EQ(a->host, c.host) << c.in;
    EXPECT_EQ(a->bareHost(), c.bareHost) << c.in;
    EXPECT_EQ(a->port, c.port) << c.in;
    EXPECT_EQ(a->wellFormed, c.wellFormed) << c.in;
  }
}

TEST(NormalizeURL, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  wss://relay.example/ \t", "wss://relay.example"},
      {"relay.example", "wss://relay.example"},
      {"https://Relay.Example/", "wss://relay.example"},
      {"http://relay.example", "ws://relay.example"},
      {"localhost:7777", "ws://localhost:7777"},
      {"127.0.0.1:7777", "ws://127.0.0.1:7777"},
      {"relay.example:7777/path/", "wss://relay.example:7777/path"},
      {"LOCALHOST:7777", "wss://localhost:7777"},
      {"relay:7777", "relay://7777"},
      {"HTTPS://relay.example", "HTTPS://relay.example"},
      {"ftp://files.example", "ftp://files.example"},
      {"ws://user:secret@host.example:80/a/b//?x=1#top", "ws://host.example:80/a/b?x=1"},
      {"wss://relay example", ""},
      // beyond the table: shapes a user may type
      {"   ", ""},
      {"relay.example/path/", "wss://relay.example/path"},
      {"wss://relay.example/?", "wss://relay.example"},
      {"ws://[::1]:7777/", "ws://[::1]:7777"},
      {"wss://relay.example:port", ""},
      {"://relay.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nostr::NormalizeURL(c.in), c.want) << "input: \"" << c.in << "\"";
}

// Reads on the connection until it fails, the way a session's reader does;
// pongs are only seen while a read is pending. The state outlives the test
// body, since the reader ends only when the connection does.
struct ReaderState {
  // Messages in the order they were read, one entry per successful ReadMessage.
  std::vector<std::string> got;
  // Empty while the reader is still running; set once, just before it ends.
  std::optional<base::Error> failed;
};

// The coroutine holds its own shared pointers to the connection and the state, so both stay alive
// until a read fails, even if the caller has dropped its copies by then.
std::shared_ptr<ReaderState> spawnReader(asio::any_io_executor ex, std::shared_ptr<Connection> conn) {
  auto st = std::make_shared<ReaderState>();
  asio::co_spawn(ex, [conn, st]() -> asio::awaitable<void> {
    std::string buf;
    while (true) {
      // ReadMessage appends to the string it is given, so without this each entry would also
      // contain the messages before it.
      buf.clear();
      auto r = co_await conn->ReadMessage(Context(), buf);
      if (!r) {
        st->failed = r.error();
        co_return;
      }
      st->got.push_back(buf);
    }
  }, asio::detached);
  return st;
}

TEST(Connection, RoundTripHeadersAndNormalClose) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The handler copies its RelayPeer here first thing, which lets the test body look at the
    // request headers and wait for the close from outside the handler.
    std::optional<RelayPeer> peer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      auto m = co_await p.recv();
      if (m) co_await p.send("echo:" + *m);
      // The length is passed explicitly because the data starts with a NUL byte; built from the
      // bare literal, the string would be empty.
      co_await p.sendBinary(std::string("\x00\xff", 2));
    });
    auto c = co_await NewConnection(Context(), relay.url());
    CO_ASSERT_TRUE(c.has_value());
    std::shared_ptr<Connection> conn = std::move(*c);
    CO_ASSERT_TRUE(peer.has_value());
    auto& h = peer->requestHeaders();
    EXPECT_EQ(h.at("user-agent"), nostr::UserAgent());
    // Searching backwards from position 0 can match at the very start or not at all, so this is a
    // prefix test.
    EXPECT_EQ(nostr::UserAgent().rfind("quorvell/", 0), 0u);
    EXPECT_NE(h.at("sec-websocket-extensions").find("permessage-deflate"), std::string::npos);
    // The search text matches both the server_ and the client_ form of the parameter, so the offer
    // must ask neither side to drop its compression window between messages.
    EXPECT_EQ(h.at("sec-websocket-extensions").find("no_context_takeover"), std::string::npos);

    EXPECT_TRUE(co_await conn->WriteMessage(Context(), R"(["REQ","1:",{}])"));
    // Starts with text in it, so the next read shows whether existing content is kept.
    std::string buf = "kept:";
    EXPECT_TRUE(co_await conn->ReadMessage(Context(), buf));
    EXPECT_EQ(buf, R"(kept:echo:["REQ","1:",{}])") << "ReadMessage appends to the sink";
    buf.clear();
    EXPECT_TRUE(co_await conn->ReadMessage(Context(), buf)) << "binary messages are read too";
    EXPECT_EQ(buf, std::string("\x00\xff", 2));

    // Puts a read in flight before Close runs, so the two have to work on the connection at the
    // same time. The code the peer reports then shows that a normal close frame reached it.
    auto reader = spawnReader(ex, conn);
    EXPECT_TRUE(co_await conn->Close());
    auto code = co_await peer->waitClosed();
    EXPECT_EQ(code, 1000);
  });
}

// Sizes around the frame header forms and the 64 KB read chunk, sent back
// to back so that many messages sit in one read.
std::vector<std::string> burstMessages() {
  std::vector<std::string> out;
  // A fixed seed makes the contents the same on each run. The state also carries over from one
  // message to the next, so the three messages of 4100 bytes differ and a swap or a repeat among
  // them would be noticed.
  uint32_t x = 12345;
  // 125 and 126 lie on either side of the switch to a 16-bit length, 65535 and 65536 on either
  // side of the switch to a 64-bit one. The first entry gives an empty message, and the small
  // sizes near the end follow large ones so that a read can end inside one message and begin
  // another.
  for (size_t n : {0, 1, 125, 126, 1535, 1536, 1537, 4096, 65535, 65536, 65537, 200000, 3, 70000, 2, 4100, 4100, 4100}) {
    std::string m(n, ' ');
    for (auto& ch : m) {
      // Unsigned arithmetic wraps modulo 2^32, which is what this generator relies on; with a
      // signed type the overflow would be undefined.
      x = x * 1103515245 + 12345;
      // Uses the upper 16 bits, since the low bits of such a generator repeat after short cycles.
      // The result lies between 'a' and 'z', so the text is valid UTF-8 wherever a frame or chunk
      // boundary falls.
      ch = static_cast<char>('a' + (x >> 16) % 26);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The buffered path against the plain one, over ws:// and wss://, with and
// without compression; sent at once, and trickled (pauses between messages,
// so reads wait and then find several).
TEST(Connection, BurstOfMessagesArrivesWholeAndInOrder) {
  const std::vector<std::string> sent = burstMessages();
  qvtest::TestCA ca;
  // Four switches of two values each give sixteen runs, and all of them must deliver the same
  // messages.
  for (bool tls : {false, true})
    for (bool deflate : {false, true})
      for (auto path : {nostr::FramePath::Buffered, nostr::FramePath::Plain})
        for (bool trickle : {false, true}) {
          SCOPED_TRACE(std::string(tls ? "wss" : "ws") + (deflate ? ", with permessage-deflate" : ", uncompressed") +
                       (path == nostr::FramePath::Plain ? ", plain path" : ", buffered path") +
                       (trickle ? ", trickled" : ""));
          qvtest::RunAsync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            TestRelay::Options opts;
            opts.deflate = deflate;
            // Just the address is stored, so the authority is created outside the loops and
            // outlives each relay that uses it.
            if (tls) opts.tls = &ca;
            TestRelay relay(ex, [&sent, trickle](RelayPeer p) -> asio::awaitable<void> {
              asio::steady_timer pause(co_await asio::this_coro::executor);
              for (size_t i = 0; i < sent.size(); i++) {
                co_await p.send(sent[i]);
                if (trickle && i % 3 == 0) {
                  // With 18 messages, the pauses come after indexes 0, 3, 6, 9, 12 and 15 and last
                  // 0, 900, 1800, 600, 1500 and 300 microseconds. The messages between two pauses
                  // still go out back to back, so one read can find several.
                  pause.expires_after(std::chrono::microseconds(300 * (i % 7)));
                  co_await pause.async_wait(asio::use_awaitable);
                }
              }
              // The reading loop below has no count to stop at; this close is what ends it, once
              // the messages sent before it have been read.
              co_await p.close(1000);
            }, opts);
            nostr::TLSConfig trust{.caFile = ca.caFile, .serverName = ""};
            auto c = co_await NewConnection(Context(), relay.url(), nullptr, tls ? &trust : nullptr, path);
            CO_ASSERT_TRUE(c.has_value());
            std::vector<std::string> got;
            std::string buf;
            while (true) {
              buf.clear();
              auto r = co_await (*c)->ReadMessage(Context(), buf);
              if (!r) {
                // A normal close reaches the reader as a failed read, so the status in the error
                // text tells the expected end from a real fault.
                EXPECT_NE(r.error().message().find("status = 1000"), std::string::npos) << r.error().message();
                break;
              }
              got.push_back(buf);
            }
            EXPECT_EQ(got.size(), sent.size());
            // The check above reports the two counts; this one leaves the coroutine before the
            // loop can index past the end of got.
            CO_ASSERT_TRUE(got.size() == sent.size());
            for (size_t i = 0; i < sent.size(); i++)
              EXPECT_TRUE(got[i] == sent[i]) << "message " << i << " of " << sent[i].size() << " bytes";
          });
        }
}

// The header of a server frame, unmasked, announcing len bytes of payload.
std::string frameHeader(uint8_t first, uint64_t len) {
  // The caller supplies the whole first byte: 0x80 marks the final frame, 0x40 is RSV1 (a
  // compressed message), and the low four bits are the opcode. So 0x81 is a whole text message,
  // 0x01 the start of a fragmented one, 0x80 its last continuation, 0x89 a ping, 0x88 a close and
  // 0xC1 a whole compressed text.
  std::string f(1, static_cast<char>(first));
  // Lengths below 126 sit in the second byte itself, whose top bit stays clear because a server
  // does not mask its frames. A length of 5 becomes the single byte 05.
  if (len < 126) {
    f += static_cast<char>(len);
  } else if (len < 65536) {
    // The value 126 announces two length bytes, high byte first: 300 becomes 7e 01 2c.
    f += static_cast<char>(126);
    for (int shift : {8, 0}) f += static_cast<char>(len >> shift & 0xff);
  } else {
    // The value 127 announces eight length bytes, high byte first: 70000 is 0x11170 and becomes 7f
    // 00 00 00 00 00 01 11 70.
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(len >> shift & 0xff);
  }
  return f;
}

// A server frame, unmasked.
std::string frame(uint8_t first, std::string_view payload) { return frameHeader(first, payload.size()).append(payload); }

std::string acceptKey(const std::string& key) {
  // The WebSocket standard fixes this suffix. The answer is the Base64 form of the SHA-1 of key
  // plus suffix, and a client refuses the upgrade when it does not match the key it sent.
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  // The 20 digest bytes become 28 characters and a terminating NUL, which fit in the 64-byte
  // buffer. The returned count leaves out the NUL, so the string does not contain it.
  int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Reads one masked client frame: opcode and unmasked payload.
template <class Stream>
asio::awaitable<std::optional<std::pair<int, std::string>>> readClientFrame(Stream& sock, std::string& pending) {
  while (true) {
    // Six bytes are the smallest client frame: two header bytes and a four-byte mask with no
    // payload. Having six also means that the two extended length bytes read below are present.
    if (pending.size() >= 6) {
      // Clears the mask bit, which a client sets on its frames, and leaves the seven-bit length.
      size_t len = static_cast<unsigned char>(pending[1]) & 0x7f;
      size_t at = 2;
      if (len == 126) {
        len = static_cast<unsigned char>(pending[2]) << 8 | static_cast<unsigned char>(pending[3]);
        at = 4;
      }
      // The frame is taken when the mask and the whole payload have arrived; otherwise the loop
      // reads more and parses again from the start. A masked close frame carrying just a code has
      // at = 2 and len = 2, so it needs 8 bytes.
      if (pending.size() >= at + 4 + len) {
        std::string payload = pending.substr(at + 4, len);
        // The four mask bytes start at `at` and repeat over the payload, so payload byte 5 is
        // combined with mask byte 1.
        for (size_t i = 0; i < len; i++) payload[i] ^= pending[at + i % 4];
        int op = pending[0] & 0x0f;
        // Removes this frame alone. Bytes of a following frame stay in pending for the next call,
        // so callers must pass the same string each time.
        pending.erase(0, at + 4 + len);
        co_return std::make_pair(op, payload);
      }
    }
    char chunk[4096];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // The end of the connection and a read error look the same to the caller; a half-received
    // frame is left in pending.
    if (ec) co_return std::nullopt;
    pending.append(chunk, n);
  }
}

struct RawServerResult {
  // Set after the response and the last piece of the frames were written without error, so a false
  // value means the exchange broke off early.
  bool served = false;
  std::vector<std::pair<int, std::string>> fromClient;  // opcode, payload
  qvtest::Notifier changed;                             // on each frame from the client
};

// Answers the client's upgrade on `sock` with `head` (extra header lines)
// and `frames` in the same write (or, with a piece size, the first piece in
// that write and the rest a piece per write), then collects `wantFrames`
// frames from the client.
template <class Stream>
asio::awaitable<void> serveRawOn(Stream& sock, const std::string& head, const std::string& frames, size_t wantFrames,
                                 RawServerResult& res, size_t piece) {
  std::string request;
  // The read may take in more than the request header. rn counts the bytes up to and including the
  // blank line, and what lies beyond it is kept for the frame reader further down.
  auto [rec, rn] = co_await asio::async_read_until(sock, asio::dynamic_buffer(request), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
  if (rec) co_return;
  auto at = request.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) co_return;
  // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its line.
  std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
  // Frames of 10 bytes with a piece of 4 go out as 4 bytes behind the response header, then 4,
  // then 2. A piece of zero puts everything in the first write.
  size_t first = piece == 0 ? frames.size() : std::min(piece, frames.size());
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + head +
                    "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n" + frames.substr(0, first);
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  // Does not run when piece is zero, because first already equals the full size; otherwise `at`
  // would stay where it is and the loop would not end.
  for (size_t at = first; at < frames.size(); at += piece) {
    auto [pec, pn] = co_await asio::async_write(sock, asio::buffer(frames.data() + at, std::min(piece, frames.size() - at)),
                                                asio::as_tuple(asio::use_awaitable));
    if (pec) co_return;
  }
  res.served = true;
  // Frames the client sent right behind its request would be lost if the reader started from an
  // empty buffer.
  std::string pending = request.substr(rn);
  // Returns at once when no frames are wanted. Otherwise the connection is held open until the
  // client has sent that many or has gone away, and more frames than wanted are not collected.
  while (res.fromClient.size() < wantFrames) {
    auto f = co_await readClientFrame(sock, pending);
    if (!f) break;
    res.fromClient.push_back(*f);
    // Comes after the frame is stored, so a waiter that checks the count on waking finds it there.
    res.changed.notify();
  }
}

// Accepts one client on a TCP listener, over TLS when given a server
// context (each write then goes out as its own record), and serves it as
// serveRawOn does.
void serveRaw(asio::any_io_executor ex, asio::ip::tcp::acceptor& acceptor, const std::string& head,
              const std::string& frames, size_t wantFrames, RawServerResult& res, size_t piece,
              asio::ssl::context* tls, bool abrupt = false) {
  // The numbers and the TLS pointer are copied because the parameters are gone when serveRaw
  // returns, while the coroutine runs on. The acceptor, head, frames and res are reached by
  // reference, so the caller must keep them alive until the coroutine has finished.
  asio::co_spawn(ex, [&, wantFrames, piece, tls, abrupt]() -> asio::awaitable<void> {
    auto [aec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    if (!tls) {
      // Returning afterwards destroys the socket and closes the connection, which a client that is
      // still reading sees as the end of the file.
      co_await serveRawOn(sock, head, frames, wantFrames, res, piece);
      co_return;
    }
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(sock), *tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    co_await serveRawOn(stream, head, frames, wantFrames, res, piece);
    // A TLS server says goodbye before closing the connection, unless it
    // drops it.
    if (!abrupt) co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }, asio::detached);
}

struct RawCase {
  // head holds complete extra header lines, each ending in CRLF, or is empty; frames holds the
  // bytes that follow the response header.
  std::string name, head, frames;
  // The messages that must be read before the failure, in order. A message the client refuses is
  // left out.
  std::vector<std::string> want;
  // Opcode and leading payload bytes of each expected client frame. The count is also how long the
  // server waits before it lets go of the connection; an empty list means that what the client
  // sends is not looked at.
  std::vector<std::pair<int, std::string>> fromClient;
  // Looked for anywhere in the error text, so a case may give just the start or the telling part.
  // The default suits cases that end with a close frame carrying 1000 and "bye".
  std::string failure = "status = 1000 and reason = \"bye\"";
  size_t piece = 0;  // deliver the frames this many bytes per write; 0: in one write
  bool abrupt = false;  // over TLS, end the connection without a close_notify
  std::string tlsFailure;  // the failure over wss://, when it differs
};

// A close frame starts with its code as two bytes, high byte first: 1007 is 0x03EF and becomes 03
// ef.
std::string closeCode(int code) { return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}; }

// Dials a hand-written server per case, over ws:// and wss://, and reads
// until the connection fails: the messages, the failure and the client's
// answers must be the case's. The server holds the connection open until it
// has the client's answers, so every failure must come from the client
// itself, within a few seconds.
void runRawCases(const std::vector<RawCase>& cases, nostr::FramePath path = nostr::FramePath::Buffered) {
  qvtest::TestCA ca({"127.0.0.1"});
  asio::ssl::context serverTLS(asio::ssl::context::tls_server);
  serverTLS.use_certificate_chain(asio::buffer(ca.certPem));
  serverTLS.use_private_key(asio::buffer(ca.keyPem), asio::ssl::context::pem);
  const nostr::TLSConfig trust{.caFile = ca.caFile, .serverName = ""};
  for (bool tls : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (tls ? ", over wss://" : ", over ws://"));
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free port. The acceptor is already listening when its
      // constructor returns, so the dial below can connect even if the server coroutine has not
      // started to accept.
      asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      std::string url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" +
                        std::to_string(acceptor.local_endpoint().port()) + "/";
      RawServerResult server;
      serveRaw(ex, acceptor, c.head, c.frames, c.fromClient.size(), server, c.piece, tls ? &serverTLS : nullptr,
               c.abrupt);

      auto conn = co_await NewConnection(Context(), url, nullptr, tls ? &trust : nullptr, path);
      CO_ASSERT_TRUE(conn.has_value());
      std::vector<std::string> got;
      std::string buf;
      std::optional<base::Error> failed;
      // One deadline covers the reads of the whole case, so a client that keeps waiting for more
      // bytes ends here in place of hanging until RunAsync gives up.
      Context bound = Context().WithTimeout(ex, 5s);
      while (!failed) {
        buf.clear();
        auto r = co_await (*conn)->ReadMessage(bound, buf);
        if (r)
          got.push_back(buf);
        else
          failed = r.error();
      }
      EXPECT_TRUE(server.served);
      EXPECT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < std::min(got.size(), c.want.size()); i++)
        EXPECT_TRUE(got[i] == c.want[i]) << "message " << i << ": " << got[i].size() << " bytes, want "
                                         << c.want[i].size();
      const std::string& failure = tls && !c.tlsFailure.empty() ? c.tlsFailure : c.failure;
      EXPECT_NE(failed->message().find(failure), std::string::npos) << failed->message();
      // Whatever the refused frame left half read, the failed connection
      // stays failed and yields nothing buffered behind it.
      buf.clear();
      auto again = co_await (*conn)->ReadMessage(Context(), buf);
      EXPECT_FALSE(again) << "read " << buf.size() << " bytes after the connection failed";
      if (!again) {
        EXPECT_TRUE(again.error().hasPrefix("failed to get reader: ")) << again.error().message();
      }
      // The client's answers are already on their way.
      bool answered =
          co_await server.changed.until([&] { return server.fromClient.size() >= c.fromClient.size(); }, qvtest::kWait);
      // Without all the answers, the comparison below would index past the end of
      // server.fromClient.
      CO_ASSERT_TRUE(answered);
      CO_ASSERT_TRUE(server.fromClient.size() == c.fromClient.size());
      for (size_t i = 0; i < c.fromClient.size(); i++) {
        EXPECT_EQ(server.fromClient[i].first, c.fromClient[i].first) << "client frame " << i;
        // A close frame's reason text is Beast's to choose; the code is ours to check.
        EXPECT_EQ(server.fromClient[i].second.substr(0, c.fromClient[i].second.size()), c.fromClient[i].second)
            << "client frame " << i;
      }
    }, 60s);
  }
}

// Frames written by hand, all in the same write as the handshake response.
TEST(Connection, HandWrittenFramesInOneBurst) {
  // At 70000 bytes this needs the 64-bit length form; the 300 bytes of bin need the 16-bit one,
  // and the short texts fit the one-byte form.
  const std::string big(70000, 'z');
  const std::string bin(300, '\x01');
  // Payload that reads as a run of tiny complete messages from any offset
  // that is a multiple of three, for a reader that lost track of where
  // frames start.
  std::string decoys;
  while (decoys.size() < 200000) decoys += "\x82\x01" "A";
  using Case = RawCase;
  // In the first case the two bytes of one character arrive in different frames with a ping
  // between them, so UTF-8 has to be checked over the joined message, and the pong must repeat
  // "p1". In the read limit case, 4 bytes have been read and the header announces the limit minus
  // 3, one byte too many in total; no payload follows, so the client must refuse on the header
  // alone. The text "never" marks messages that must not be delivered.
  std::vector<Case> cases = {
      {"fragments, a ping between fragments, a character split across frames, empty frames, every length form",
       "",
       frame(0x81, "hello") + frame(0x01, "caf\xC3") + frame(0x89, "p1") + frame(0x80, "\xA9!") + frame(0x81, "") +
           frame(0x82, bin) + frame(0x81, big) + frame(0x01, "x") + frame(0x00, "") + frame(0x80, "y") +
           frame(0x81, "last") + frame(0x88, std::string("\x03\xe8" "bye", 5)),
       {"hello", "caf\xC3\xA9!", "", bin, big, "xy", "last"},
       {{0xA, "p1"}, {0x8, std::string("\x03\xe8", 2)}}},
      {"text that is not UTF-8 fails the connection with 1007",
       "",
       frame(0x81, "fine") + frame(0x81, "bad \xC3(") + frame(0x81, "never"),
       {"fine"},
       {{0x8, closeCode(1007)}},
       "failed to get reader: "},
      {"a reserved opcode fails the connection with 1002",
       "",
       frame(0x81, "fine") + frame(0x83, "x") + frame(0x81, "never"),
       {"fine"},
       {{0x8, closeCode(1002)}},
       "failed to get reader: "},
      {"a masked frame from the server fails the connection with 1002",
       "",
       frame(0x81, "fine") + std::string("\x81\x81\x00\x00\x00\x00x", 7) + frame(0x81, "never"),
       {"fine"},
       {{0x8, closeCode(1002)}},
       "failed to get reader: "},
      {"the connection ends in the middle of a frame: what came before it is read first",
       "",
       frame(0x81, "fine") + frame(0x82, bin) + frame(0x81, big).substr(0, 3000),
       {"fine", bin},
       {},
       "failed to get reader: End of file"},
      {"the connection drops in the middle of a frame: what came before it is read first",
       "",
       frame(0x81, "fine") + frame(0x82, bin) + frame(0x81, big).substr(0, 3000),
       {"fine", bin},
       {},
       "failed to get reader: End of file",
       0,
       true,
       "failed to get reader: stream truncated"},
      {"a reserved bit on the last continuation frame fails the connection with 1002",
       "",
       frame(0x81, "fine") + frame(0x01, "part") + frame(0xA0, "x") + frame(0x81, "never"),
       {"fine"},
       {{0x8, closeCode(1002)}},
       "failed to get reader: "},
      {"a last continuation frame announcing a message past the read limit fails the connection with 1009",
       "",
       frame(0x81, "fine") + frame(0x01, "part") + frameHeader(0x80, nostr::kMaxMessageSize - 3),
       {"fine"},
       {{0x8, closeCode(1009)}},
       "failed to read message: read limited at 33554433 bytes"},
  };
  // The response header padded to each length modulo three, so that one of
  // them ends the first read of the handshake on a decoy boundary.
  for (int pad = 0; pad < 3; pad++)
    cases.push_back({"a message far larger than the read chunk, made of decoy frames, pad " + std::to_string(pad),
                     "X-Pad: " + std::string(pad, 'p') + "\r\n",
                     frame(0x82, decoys) + frame(0x88, std::string("\x03\xe8" "bye", 5)),
                     {decoys},
                     {{0x8, std::string("\x03\xe8", 2)}}});
  runRawCases(cases);
}

// A permessage-deflate sender: one raw DEFLATE stream across messages, each
// message flushed and stripped of its sync-flush tail.
class Deflater {
 public:
  // Negative window bits ask zlib for raw DEFLATE, without the zlib header and checksum, which is
  // the form permessage-deflate carries; 15 stands for a 32 KB window.
  Deflater() { deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~Deflater() { deflateEnd(&z_); }
  // A copy would share zlib's internal state with the original, and both destructors would free
  // it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string compress(std::string_view text) {
    remember(text);
    // A sync flush ends the output on a byte boundary with an empty stored block, 00 00 ff ff. The
    // extension has the sender remove those four bytes and the receiver put them back before
    // inflating. The window is kept, so the next message can refer to this one.
    std::string out = run(text, Z_SYNC_FLUSH);
    EXPECT_EQ(out.substr(out.size() - 4), std::string("\x00\x00\xff\xff", 4));
    out.resize(out.size() - 4);
    return out;
  }
  // Ends the stream with a final block, as a sender may, then starts a new
  // one that still refers back to the last 32 KB sent.
  std::string finish(std::string_view text) {
    // Has to come before the dictionary is set below, so that the window of the new stream
    // includes this message as well.
    remember(text);
    std::string out = run(text, Z_FINISH);
    // The reset makes the finished stream usable again but also empties its window, which the
    // receiver still has. Loading the remembered text as a dictionary restores it, so later
    // messages can point back across the final block.
    deflateReset(&z_);
    deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(sent_.data()), static_cast<uInt>(sent_.size()));
    return out;
  }

 private:
  void remember(std::string_view text) {
    sent_ += text;
    // Keeps the newest 32768 bytes, as much as the window holds: after a message of 100000 bytes
    // its last 32768 remain, and after 20001 and 11 bytes the end of what came before them is
    // still there too.
    if (sent_.size() > 32768) sent_.erase(0, sent_.size() - 32768);
  }
  std::string sent_;
  std::string run(std::string_view text, int flush) {
    std::string out;
    // zlib declares its input pointer without const by default, but deflate just reads through it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    int rc;
    // A full output buffer may mean that more is waiting, so another round follows. With Z_FINISH
    // the loop also goes on until zlib reports the end of the stream, since the final block is not
    // complete before that.
    do {
      size_t had = out.size();
      out.resize(had + 65536);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + had);
      z_.avail_out = 65536;
      rc = deflate(&z_, flush);
      // Cuts off the part of the new 64 KB that was not filled: if 10 bytes were written,
      // avail_out is 65526 and the string ends 10 bytes past its former size.
      out.resize(out.size() - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return out;
  }
  // Zeroed before the constructor body runs; zlib takes null allocator pointers as a request for
  // its default allocators.
  z_stream z_{};
};

// What zlib makes of a compressed message alone: its payload and the tail.
std::string zlibInflate(std::string payload) {
  payload.append("\x00\x00\xff\xff", 4);
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(payload.data());
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Some markdown with enough repetition to compress.
std::string notes(size_t n) {
  std::string s = "## Round notes\n\n";
  // Multiplying by 7919, which shares no factor with 1000, gives a different number on each of
  // 1000 successive lines, so the lines are alike enough to compress without being identical.
  for (int i = 0; s.size() < n; i++) s += "- point " + std::to_string(i * 7919 % 1000) + ": *agreed* with [a link](nostr:x)\n";
  // The loop stops at or beyond n, so this trims to the exact size. The text is plain ASCII, so
  // the cut cannot split a character.
  s.resize(n);
  return s;
}

// Frames a hostile relay sends right after a valid message, in the same
// write, holding the connection open afterwards: each fails the connection
// at once with the close code Beast gives it, on the buffered path as on
// the plain one.
TEST(Connection, MalformedFramesAfterAMessageFailAtOnce) {
  const std::string pmd = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  const std::string hello = "hello", fine = frame(0x81, "fine");
  const std::string longForm16 = std::string("\x7e\x00\x05", 3), longForm64 = std::string("\x7f\0\0\0\0\0\0\0\x05", 9);
  const std::string topBit = std::string("\x7f\x80\0\0\0\0\0\0\x05", 9);
  // Any five bytes: the header is refused before them.
  const std::string packed = "\xca\x48\xcd\xc9\xc9";
  const std::string refused = "failed to get reader: ";
  std::vector<RawCase> cases = {
      {"a 16-bit length for 5 bytes", "", fine + "\x81" + longForm16 + hello, {"fine"}, {{0x8, closeCode(1002)}}, refused},
      {"a 64-bit length for 5 bytes", "", fine + "\x81" + longForm64 + hello, {"fine"}, {{0x8, closeCode(1002)}}, refused},
      {"a 64-bit length with the top bit set", "", fine + "\x81" + topBit + hello, {"fine"}, {{0x8, closeCode(1009)}},
       "failed to read message: read limited at 33554433 bytes"},
      {"a 16-bit length for 5 bytes in a compressed message", pmd, fine + "\xc1" + longForm16 + packed, {"fine"},
       {{0x8, closeCode(1002)}}, refused},
      {"a 64-bit length for 5 bytes in a compressed continuation", pmd,
       fine + frame(0x41, Deflater().compress("part")) + "\x80" + longForm64 + packed, {"fine"},
       {{0x8, closeCode(1002)}}, refused},
      // Refused for where it stands, before its data is seen to be corrupt.
      {"a compressed message inside a plain one", pmd, fine + frame(0x01, "part") + frame(0xc1, "\xff\xff\xff\xff"),
       {"fine"}, {{0x8, closeCode(1002)}}, refused},
      {"text whose last frame is empty, after a character cut short", "",
       fine + frame(0x01, "caf\xc3") + frame(0x89, "p1") + frame(0x80, "") + frame(0x81, "fine"), {"fine"},
       {{0xA, "p1"}, {0x8, closeCode(1007)}}, refused},
      {"a reserved bit", "", fine + frame(0x91, hello), {"fine"}, {{0x8, closeCode(1002)}}, refused},
      {"a control frame over 125 bytes", "", fine + frame(0x89, std::string(126, 'p')), {"fine"},
       {{0x8, closeCode(1002)}}, refused},
  };
  for (auto path : {nostr::FramePath::Buffered, nostr::FramePath::Plain}) {
    SCOPED_TRACE(path == nostr::FramePath::Plain ? "plain path" : "buffered path");
    runRawCases(cases, path);
  }
}

// Compressed frames written by hand: negotiated with an answer field,
// inflated by the client, faults failed the right way.
TEST(Connection, HandWrittenCompressedFrames) {
  const std::string pmd = "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  const std::string bye = frame(0x88, std::string("\x03\xe8" "bye", 5));
  const std::vector<std::pair<int, std::string>> byeBack = {{0x8, closeCode(1000)}};
  const std::string text = notes(3000), bin(500, '\x07');
  std::vector<RawCase> cases;

  Deflater d;
  const std::string a = d.compress(text), b = d.compress(text), z = d.compress(bin);
  EXPECT_LT(b.size(), a.size() / 4) << "the second message refers back to the first";
  const size_t third = a.size() / 3;
  for (size_t piece : {0, 1})
    cases.push_back({"compressed fragments with a ping between them, a plain message, then messages that refer back" +
                         std::string(piece ? ", a byte per write" : ""),
                     pmd,
                     frame(0x41, a.substr(0, third)) + frame(0x89, "p1") + frame(0x00, a.substr(third, third)) +
                         frame(0x80, a.substr(2 * third)) + frame(0x81, "plain") + frame(0xC1, b) + frame(0xC2, z) + bye,
                     {text, "plain", text, bin},
                     {{0xA, "p1"}, {0x8, closeCode(1000)}},
                     "status = 1000",
                     piece});
  cases.push_back({"a compressed message whose last frame is empty, and empty compressed messages",
                   pmd,
                   frame(0x41, a) + frame(0x80, "") + frame(0xC1, "") + frame(0xC2, Deflater().compress("")) + bye,
                   {text, "", ""},
                   byeBack,
                   "status = 1000"});
  {
    Deflater f;
    std::string ended = f.finish(text), next = f.compress(text);
    EXPECT_LT(next.size(), ended.size() / 4) << "the next message refers back across the final block";
    cases.push_back({"a message ended with a final block, then one that refers back to it",
                     pmd,
                     frame(0xC1, ended) + frame(0xC1, next) + bye,
                     {text, text},
                     byeBack,
                     "status = 1000"});
  }
  {
    // A final block ends the sender's stream, not the message: what follows
    // its padding is a new stream over the same window, inflated too. The
    // first message is the example of RFC 7692, a final block and an empty
    // block after it; in the next two only the tail completes the final
    // block; the last is what a fuzzer sent: text that is not UTF-8 before
    // the final block and after it.
    Deflater f;
    std::string ended = f.finish(text), after = f.compress(text + "!");
    EXPECT_LT(after.size(), ended.size() / 4) << "what follows the final block refers back across it";
    for (size_t piece : {0, 1})
      cases.push_back({"messages with more blocks after a final block" + std::string(piece ? ", a byte per write" : ""),
                       pmd,
                       frame(0xC1, std::string("\xf3\x48\xcd\xc9\xc9\x07\x00\x00", 8)) + frame(0xC1, "\x81") +
                           frame(0xC1, "\xf3\x48\xcd\xc9\xc9\x07") + frame(0xC1, ended + after) +
                           frame(0x41, ended) + frame(0x80, after) +
                           frame(0xC1, std::string("size\x88\x05\x03\xe8" "bye", 11)) + frame(0x81, "never"),
                       {"Hello", "", "Hello", text + text + "!", text + text + "!"},
                       {{0x8, closeCode(1007)}},
                       "failed to get reader: ",
                       piece});
  }
  {
    // Compressed data that the tail does not bring to the end of a block,
    // as a fuzzer sent it, is read as zlib reads it.
    const std::string open = std::string(
        "\x52\x56\x56\xc8\xcb\x2f\x49\x2d\xe6\xd2\x55\x28\xc8\xcf\xcc\x2b\x51\x48\x4c\x2f\x4a\x4d\x4d\x51\x28\xcf"
        "\x2c\xc9\x50\x48\x54\xc8\xc9\xcc\xcb\x1e\x95\x1a\x00\x1a\x95\x1a\x95\x1a\x95\x1a\x95\x1a\x95\x1a\x95\x1a"
        "\x95\x1a\x95\x1a\x95\xa2\xad",
        59);
    const std::string read = zlibInflate(open);
    EXPECT_EQ(read.size(), 2580u);
    cases.push_back({"compressed data that ends inside a block", pmd, frame(0xC1, open) + bye, {read}, byeBack,
                     "status = 1000"});
  }
  {
    // The window kept across a final block is the last 32 KB, whether one
    // long message filled it or several messages did.
    const std::string longText = notes(100000), tail = longText.substr(longText.size() - 30000);
    const std::string first = notes(20000) + "~", shortText = "a short one";
    Deflater f;
    std::string endedLong = f.finish(longText), afterLong = f.compress(tail);
    std::string plain = f.compress(first), endedShort = f.finish(shortText), afterShort = f.compress(first);
    EXPECT_LT(afterLong.size(), 1000u) << "refers back into the long message";
    EXPECT_LT(afterShort.size(), 1000u) << "refers back past the short message";
    cases.push_back({"final blocks after a message longer than the window and after a short one",
                     pmd,
                     frame(0xC1, endedLong) + frame(0xC1, afterLong) + frame(0xC1, plain) + frame(0xC1, endedShort) +
                         frame(0xC1, afterShort) + bye,
                     {longText, tail, first, shortText, first},
                     byeBack,
                     "status = 1000"});
  }
  cases.push_back({"messages compressed apart, with server_no_context_takeover agreed",
                   "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n",
                   frame(0xC1, Deflater().compress(text)) + frame(0xC1, Deflater().compress(text + "!")) + bye,
                   {text, text + "!"},
                   byeBack,
                   "status = 1000"});

  // Around the read limit, whole (read at once) and split by a ping (read
  // frame by frame).
  for (size_t size : {nostr::kMaxMessageSize, nostr::kMaxMessageSize + 1}) {
    std::string packed = Deflater().compress(std::string(size, 'a'));
    bool over = size > nostr::kMaxMessageSize;
    for (bool split : {false, true}) {
      RawCase c{std::to_string(size) + " bytes inflated" + (split ? ", split by a ping" : ""), pmd, "", {}, {}};
      if (split)
        c.frames = frame(0x41, packed.substr(0, packed.size() / 2)) + frame(0x89, "p") +
                   frame(0x80, packed.substr(packed.size() / 2));
      else
        c.frames = frame(0xC1, packed);
      if (split) c.fromClient.push_back({0xA, "p"});
      if (over) {
        c.frames += frame(0x81, "never");
        c.fromClient.push_back({0x8, closeCode(1009)});
        c.failure = "failed to read message: read limited at 33554433 bytes";
      } else {
        c.frames += bye;
        c.want = {std::string(size, 'a')};
        c.fromClient.push_back({0x8, closeCode(1000)});
        c.failure = "status = 1000";
      }
      cases.push_back(std::move(c));
    }
  }

  const std::string fine = Deflater().compress("fine");
  const std::string badText = Deflater().compress("bad \xC3(");
  cases.insert(cases.end(), {
      {"RSV1 on a control frame fails the connection with 1002",
       pmd, frame(0xC1, fine) + frame(0xC9, "p") + frame(0x81, "never"), {"fine"}, {{0x8, closeCode(1002)}},
       "failed to get reader: "},
      {"RSV1 on a continuation frame fails the connection with 1002",
       pmd, frame(0x41, a.substr(0, third)) + frame(0xC0, a.substr(third)) + frame(0x81, "never"), {},
       {{0x8, closeCode(1002)}}, "failed to get reader: "},
      {"RSV1 without permessage-deflate agreed fails the connection with 1002",
       "", frame(0x81, "fine") + frame(0xC1, fine) + frame(0x81, "never"), {"fine"}, {{0x8, closeCode(1002)}},
       "failed to get reader: "},
      {"a new message inside a compressed one fails the connection with 1002",
       pmd, frame(0x41, a.substr(0, third)) + frame(0x81, "x") + frame(0x81, "never"), {},
       {{0x8, closeCode(1002)}}, "failed to get reader: "},
      {"compressed text that is not UTF-8 fails the connection with 1007",
       pmd, frame(0xC1, fine) + frame(0xC1, badText) + frame(0x81, "never"), {"fine"}, {{0x8, closeCode(1007)}},
       "failed to get reader: "},
      {"compressed text that is not UTF-8, split by a ping, fails the connection with 1007",
       pmd, frame(0x41, badText.substr(0, 2)) + frame(0x89, "p") + frame(0x80, badText.substr(2)) + frame(0x81, "never"),
       {}, {{0xA, "p"}, {0x8, closeCode(1007)}}, "failed to get reader: "},
      {"compressed text that is not UTF-8 fails the connection with 1007 before its frame is whole",
       pmd, std::string("\xc1\x08\x4a\x4c\x51\x38\xac\x01\x00", 9), {}, {{0x8, closeCode(1007)}},
       "failed to get reader: "},
      {"corrupt compressed data fails the read",
       pmd, frame(0xC1, fine) + frame(0xC1, "\xff\xff\xff\xff") + frame(0x81, "never"), {"fine"}, {},
       "failed to get reader: permessage-deflate: invalid compressed data"},
      {"corrupt compressed data in a fragment fails the read",
       pmd, frame(0x41, "\xff\xff\xff\xff") + frame(0x89, "p") + frame(0x80, "x"), {}, {},
       "failed to get reader: permessage-deflate: invalid compressed data"},
  });
  runRawCases(cases);
}

// The client offers permessage-deflate and checks the server's answer.
TEST(Connection, PermessageDeflateAnswerIsChecked) {
  // Rows with an empty why must connect and deliver a message; the others must fail the dial with
  // that reason. One row carries a line break and a second field name inside its answer, so the
  // server sends the field twice, and that is judged like two entries in one list. Parameter names
  // are matched without regard to case, and values may be quoted.
  struct Case {
    std::string answer;  // the field's value; empty: no field
    std::string why;     // empty: accepted
  } cases[] = {
      {"", ""},
      {"permessage-deflate", ""},
      {"Permessage-Deflate ;Server_No_Context_Takeover", ""},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=8; "
       "client_max_window_bits=\"15\"",
       ""},
      {"permessage-deflate, , ", ""},
      {"permessage-deflate, permessage-deflate", "accepted twice"},
      {"permessage-deflate\r\nSec-WebSocket-Extensions: permessage-deflate", "accepted twice"},
      {"x-webkit-deflate-frame", "extension x-webkit-deflate-frame was not offered"},
      {"permessage-deflate; mystery", "unknown parameter mystery"},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover",
       "server_no_context_takeover given twice"},
      {"permessage-deflate; client_no_context_takeover=1", "client_no_context_takeover takes no value"},
      {"permessage-deflate; server_max_window_bits", "server_max_window_bits needs a window size from 8 to 15"},
      {"permessage-deflate; server_max_window_bits=16", "server_max_window_bits needs a window size from 8 to 15"},
      {"permessage-deflate; client_max_window_bits=7", "client_max_window_bits needs a window size from 8 to 15"},
      {"permessage-deflate; client_max_window_bits=010", "client_max_window_bits needs a window size from 8 to 15"},
      {"permessage-deflate; client_max_window_bits=\"9", "unterminated quoted value"},
      {"permessage-deflate server_no_context_takeover", "malformed list"},
  };
  const std::string hi = Deflater().compress("hi");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
      std::string head = c.answer.empty() ? "" : "Sec-WebSocket-Extensions: " + c.answer + "\r\n";
      // The message is sent compressed when the answer has agreed on it and plain otherwise. It
      // goes out even when the dial is meant to fail, in the same write as the response.
      std::string frames = (c.answer.empty() ? frame(0x81, "hi") : frame(0xC1, hi)) + frame(0x88, closeCode(1000));
      RawServerResult server;
      // With zero frames wanted, the server closes right after writing, so the message has to be
      // read from what has already been received.
      serveRaw(ex, acceptor, head, frames, 0, server, 0, nullptr);
      auto conn = co_await NewConnection(Context(), url);
      if (!c.why.empty()) {
        CO_ASSERT_TRUE(!conn);
        std::string field = c.answer;
        // The client reports two fields as one list joined by a comma. The 28 characters replaced
        // are the line break, the field name, the colon and the space.
        if (auto at = field.find("\r\nSec-WebSocket-Extensions: "); at != std::string::npos)
          field.replace(at, 28, ", ");
        EXPECT_EQ(conn.error().message(),
                  "failed to WebSocket dial: bad permessage-deflate answer \"" + field + "\": " + c.why);
        co_return;
      }
      CO_ASSERT_TRUE(conn.has_value());
      std::string buf;
      auto r = co_await (*conn)->ReadMessage(Context(), buf);
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
      EXPECT_EQ(buf, "hi");
    });
  }
}

TEST(Connection, CustomHeaderReplacesTheDefaults) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<RelayPeer> peer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      co_return;
    });
    // A caller's header takes the place of the default set and is not merged into it, so the relay
    // must see no user-agent at all.
    nostr::RequestHeader header{{"X-Test", "yes"}};
    auto c = co_await NewConnection(Context(), relay.url(), &header);
    CO_ASSERT_TRUE(c.has_value());
    CO_ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->requestHeaders().at("x-test"), "yes");
    EXPECT_EQ(peer->requestHeaders().count("user-agent"), 0u);
    co_await (*c)->Close();
  });
}

TEST(Connection, ReadLimitIsExactly32MiB) {
  for (auto path : {nostr::FramePath::Buffered, nostr::FramePath::Plain}) {
    SCOPED_TRACE(path == nostr::FramePath::Plain ? "plain path" : "buffered path");
    qvtest::RunAsync([path]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<RelayPeer> peer;
      TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
        peer = p;
        // A message of exactly the limit must arrive whole; the next one, a single byte longer,
        // must be refused. That pins the boundary from both sides.
        co_await p.send(std::string(nostr::kMaxMessageSize, 'a'));
        co_await p.send(std::string(nostr::kMaxMessageSize + 1, 'b'));
      });
      auto c = co_await NewConnection(Context(), relay.url(), nullptr, nullptr, path);
      CO_ASSERT_TRUE(c.has_value());
      auto& conn = **c;
      std::string buf;
      auto first = co_await conn.ReadMessage(Context(), buf);
      EXPECT_TRUE(first) << (first ? "" : first.error().message());
      EXPECT_EQ(buf.size(), nostr::kMaxMessageSize);
      buf.clear();
      auto second = co_await conn.ReadMessage(Context(), buf);
      CO_ASSERT_TRUE(!second);
      EXPECT_TRUE(second.error().hasPrefix("failed to read message: ")) << second.error().message();
      EXPECT_EQ(co_await peer->waitClosed(), 1009) << "an oversize message fails the connection";
      buf.clear();
      // The refused message must not leave the connection readable, or a later read could begin in
      // the middle of its payload.
      EXPECT_FALSE(co_await conn.ReadMessage(Context(), buf));
    }, 60s);
  }
}

TEST(Connection, PingWaitsForItsPongAndSurvivesASilentPeer) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<RelayPeer> peer;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      peer = p;
      co_return;
    });
    auto c = co_await NewConnection(Context(), relay.url());
    CO_ASSERT_TRUE(c.has_value());
    std::shared_ptr<Connection> conn = std::move(*c);
    // Ping waits for a pong that is noticed while a read is pending, so without this reader even
    // the first ping would time out.
    auto reader = spawnReader(ex, conn);

    EXPECT_TRUE(co_await conn->Ping(Context(), 2s));

    peer->pauseReading();
    // The peer still takes this one message after being paused. Receiving it first makes sure the
    // ping below is the one that stays unanswered.
    EXPECT_TRUE(co_await conn->WriteMessage(Context(), "sync"));
    EXPECT_EQ(co_await peer->recv(), "sync");
    // The short wait ends with an error for this ping alone; the checks that follow use the same
    // connection.
    auto late = co_await conn->Ping(Context(), 50ms);
    CO_ASSERT_TRUE(!late);
    EXPECT_EQ(late.error().message(), "failed to ping: failed to wait for pong: context deadline exceeded");

    // The connection is still usable, and the stale pong is not taken for a new one.
    peer->resumeReading();
    EXPECT_TRUE(co_await conn->Ping(Context(), 2s));
    EXPECT_TRUE(co_await conn->WriteMessage(Context(), "still here"));
    EXPECT_EQ(co_await peer->recv(), "still here");
    // The timed-out ping must not have ended the pending read either.
    EXPECT_FALSE(reader->failed.has_value());
    co_await conn->Close();
  });
}

TEST(Connection, CloseAfterThePeerDroppedDoesNotBlock) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      p.drop();
      co_return;
    });
    auto c = co_await NewConnection(Context(), relay.url());
    CO_ASSERT_TRUE(c.has_value());
    std::string buf;
    auto r = co_await (*c)->ReadMessage(Context(), buf);
    CO_ASSERT_TRUE(!r);
    EXPECT_TRUE(r.error().hasPrefix("failed to get reader: ")) << r.error().message();
    // After the failed read, both closing and writing must report an error, not wait for a peer
    // that is gone.
    EXPECT_FALSE(co_await (*c)->Close());
    EXPECT_FALSE(co_await (*c)->WriteMessage(Context(), "x"));
  });
}

// A peer that ignores the close handshake (it reads nothing more) holds the
// close no longer than its deadline, over ws:// and wss://.
TEST(Connection, CloseGivesUpOnAPeerThatIgnoresIt) {
  qvtest::TestCA ca;
  const nostr::TLSConfig trust{.caFile = ca.caFile, .serverName = ""};
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    const TestRelay::Options served{.tls = tls ? &ca : nullptr};
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      qvtest::Notifier paused;
      bool deaf = false;
      TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
        // Paused before the first receive, so "last words" is the last thing the peer takes in and
        // the later close frame goes unread.
        p.pauseReading();
        co_await p.recv();
        // Set before the notification, so the predicate in the test body holds when it is checked
        // again.
        deaf = true;
        paused.notify();
      }, served);
      auto c = co_await NewConnection(Context(), relay.url(), nullptr, tls ? &trust : nullptr);
      CO_ASSERT_TRUE(c.has_value());
      std::shared_ptr<Connection> conn = std::move(*c);
      // Keeps a read pending, so the close has to give up on its deadline while a reader is still
      // waiting on the same connection.
      auto reader = spawnReader(ex, conn);
      auto wrote = co_await conn->WriteMessage(Context(), "last words");
      CO_ASSERT_TRUE(wrote.has_value());
      bool isDeaf = co_await paused.until([&] { return deaf; }, qvtest::kWait);
      CO_ASSERT_TRUE(isDeaf);
      // Taken after the dial and the message exchange, so those do not count. The 3 s allowed
      // below leave room for a slow machine over the 300 ms deadline while still catching a close
      // that hangs.
      auto started = std::chrono::steady_clock::now();
      auto closed = co_await conn->Close(300ms);
      EXPECT_FALSE(closed.has_value());
      EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the close waited past its 300 ms deadline";
    });
  }
}

TEST(Connection, ContextEndsPendingRead) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex, [&](RelayPeer) -> asio::awaitable<void> { co_return; });
    auto c = co_await NewConnection(Context(), relay.url());
    CO_ASSERT_TRUE(c.has_value());
    // Created after the dial, so the 30 ms apply to the read alone. The relay sends nothing, which
    // leaves the deadline as the one thing that can end it.
    Context ctx = Context().WithTimeout(ex, 30ms);
    std::string buf;
    auto r = co_await (*c)->ReadMessage(ctx, buf);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), "failed to get reader: context deadline exceeded");
  });
}

// Addresses that fail before any lookup, with their errors.
const std::pair<std::string, std::string> kMalformedDials[] = {
    {"ws://[::1/x", "failed to WebSocket dial: bad host in ws://[::1/x"},
    {"ws://user@/x", "failed to WebSocket dial: missing host in ws://user@/x"},
    {"wss://:443", "failed to WebSocket dial: missing host in wss://:443"},
};

TEST(Connection, DialFailures) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A port with nobody listening.
    uint16_t freePort;
    {
      // Binding to port 0 finds a free port, and leaving the block closes the listener again, so
      // the dial that follows is refused.
      asio::ip::tcp::acceptor a(ex, {asio::ip::make_address("127.0.0.1"), 0});
      freePort = a.local_endpoint().port();
    }
    auto refused = co_await NewConnection(Context(), "ws://127.0.0.1:" + std::to_string(freePort));
    CO_ASSERT_TRUE(!refused);
    EXPECT_TRUE(refused.error().hasPrefix("failed to WebSocket dial: dial tcp 127.0.0.1:")) << refused.error().message();

    // A listener that accepts and never answers the handshake: the context bounds the dial.
    asio::ip::tcp::acceptor mute(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Holds the accepted connection open until the test ends. If it were closed, the dial would
    // fail with an ended connection before the deadline is reached.
    asio::ip::tcp::socket held(ex);
    mute.async_accept(held, [](boost::system::error_code) {});
    // The context carries its own error text, yet the dial is expected to report the general
    // deadline message.
    Context ctx = Context().WithTimeout(ex, 100ms, base::Error("connection took too long"));
    auto silent = co_await NewConnection(ctx, "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()));
    CO_ASSERT_TRUE(!silent);
    EXPECT_EQ(silent.error().message(), "failed to WebSocket dial: context deadline exceeded");

    // This is the form NormalizeURL gives for "relay:7777", so an address typed without dots and
    // with a port ends in this error.
    auto scheme = co_await NewConnection(Context(), "relay://7777");
    CO_ASSERT_TRUE(!scheme);
    EXPECT_EQ(scheme.error().message(), "failed to WebSocket dial: unsupported scheme \"relay\"");

    for (const auto& dial : kMalformedDials) {
      auto malformed = co_await NewConnection(Context(), dial.first);
      CO_ASSERT_TRUE(!malformed);
      EXPECT_EQ(malformed.error().message(), dial.second);
    }
  });
}

class EnvGuard {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the guard; string
  // literals, as used here, do.
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    // Copied before the variable is changed, because the text getenv points to may be overwritten
    // or go away with setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    // An unset variable is told apart from an empty one, so the environment returns to exactly
    // what it was. The change affects the whole process while the guard lives.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Connection, TLSVerifiesThePeer) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    qvtest::TestCA ca;  // server certificate for "localhost" only
    // A second authority that has not signed the relay's certificate; trusting it in place of ca
    // must make the dial fail.
    qvtest::TestCA stranger;
    TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
      auto m = co_await p.recv();
      if (m) co_await p.send(*m);
    }, TestRelay::Options{.tls = &ca});
    // The same relay by address. With the right authority trusted, the name is all that can be
    // wrong, which separates the name check from the chain check.
    std::string ipURL = "wss://127.0.0.1:" + std::to_string(relay.port());

    {
      nostr::TLSConfig trust{.caFile = ca.caFile, .serverName = ""};
      auto c = co_await NewConnection(Context(), relay.url(), nullptr, &trust);
      CO_ASSERT_TRUE(c.has_value());
      EXPECT_TRUE(co_await (*c)->WriteMessage(Context(), "over tls"));
      std::string buf;
      EXPECT_TRUE(co_await (*c)->ReadMessage(Context(), buf));
      EXPECT_EQ(buf, "over tls");
      co_await (*c)->Close();
    }
    {
      nostr::TLSConfig other{.caFile = stranger.caFile, .serverName = ""};
      auto c = co_await NewConnection(Context(), relay.url(), nullptr, &other);
      CO_ASSERT_TRUE(!c);
      EXPECT_NE(c.error().message().find("certificate of localhost rejected"), std::string::npos) << c.error().message();
    }
    {
      nostr::TLSConfig trust{.caFile = ca.caFile, .serverName = ""};
      auto c = co_await NewConnection(Context(), ipURL, nullptr, &trust);
      CO_ASSERT_TRUE(!c);
      EXPECT_NE(c.error().message().find("certificate of 127.0.0.1 rejected"), std::string::npos) << c.error().message();
      EXPECT_NE(c.error().message().find("mismatch"), std::string::npos) << c.error().message();
    }
    {
      // The default options use the system trust store, which honours SSL_CERT_FILE.
      EnvGuard none("SSL_CERT_FILE", stranger.caFile);
      auto rejected = co_await NewConnection(Context(), relay.url());
      CO_ASSERT_TRUE(!rejected);
      EXPECT_NE(rejected.error().message().find("rejected"), std::string::npos) << rejected.error().message();
    }
    {
      // The previous guard has already restored the variable. This dial succeeds where the one
      // before it failed, in the same process, so the trust store must be read afresh for a dial
      // and not kept from an earlier one.
      EnvGuard trusted("SSL_CERT_FILE", ca.caFile);
      auto c = co_await NewConnection(Context(), relay.url());
      CO_ASSERT_TRUE(c.has_value());
      co_await (*c)->Close();
    }
  });
}

}  // namespace
