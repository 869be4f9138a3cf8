#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "nostr/relay/connection_options.hpp"

namespace nostr {

inline constexpr size_t kMaxMessageSize = 33554432;  // 32 MiB
inline constexpr std::chrono::steady_clock::duration kPingTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::steady_clock::duration kCloseTimeout = std::chrono::seconds(5);

// One WebSocket client connection to a relay (ws:// or wss://, with
// permessage-deflate). One task may read while another writes or pings, and
// Close may be called while both are pending. Every operation runs on the
// executor the connection was dialled on.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one text message. `message` must stay valid until this completes.
  boost::asio::awaitable<base::Result<void>> WriteMessage(base::Context ctx, std::string_view message);
  // Appends the next whole message (text or binary) to sink. With `gather`,
  // when no whole message is here yet, it first waits that long on a timer,
  // and what comes meanwhile is read in one go (not once Close was called).
  boost::asio::awaitable<base::Result<void>> ReadMessage(
      base::Context ctx, std::string& sink,
      std::chrono::steady_clock::duration gather = std::chrono::steady_clock::duration::zero());
  // Sends a ping and waits for its pong (kPingTimeout, or `timeout`); the
  // pong is only seen while a ReadMessage is pending. A late pong leaves the
  // connection open.
  boost::asio::awaitable<base::Result<void>> Ping(base::Context ctx);
  boost::asio::awaitable<base::Result<void>> Ping(base::Context ctx, std::chrono::steady_clock::duration timeout);
  // Closes with status 1000 and an empty reason, waiting up to kCloseTimeout
  // (or `timeout`) for the peer's answer before dropping the connection.
  boost::asio::awaitable<base::Result<void>> Close();
  boost::asio::awaitable<base::Result<void>> Close(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<Impl> impl_;
};

// Dials url; ctx bounds the opening handshake only. With neither a header nor
// a TLS configuration the default options apply (User-Agent included).
boost::asio::awaitable<base::Result<std::unique_ptr<Connection>>> NewConnection(
    base::Context ctx, std::string url, const RequestHeader* header = nullptr, const TLSConfig* tls = nullptr,
    FramePath path = FramePath::Buffered);

}  // namespace nostr
