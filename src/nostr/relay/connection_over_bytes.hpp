#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "nostr/relay/connection.hpp"

namespace nostr {

// A connection whose relay is a fixed run of bytes: the answer to the
// opening handshake (agreeing to permessage-deflate when asked), then
// `frames`, handed out `piece` bytes per read (0: all at once), then the end
// of the stream. For comparing the buffered frame reader with Beast's own
// reading (FramePath::Plain) on any bytes at all; nothing leaves the process.
struct BytesConnection {
  std::unique_ptr<Connection> conn;
  // What the client wrote after its handshake request (pongs, a close frame).
  std::shared_ptr<const std::string> written;
};

boost::asio::awaitable<base::Result<BytesConnection>> ConnectionOverBytes(std::string frames, bool deflate,
                                                                          size_t piece, FramePath path);

}  // namespace nostr
