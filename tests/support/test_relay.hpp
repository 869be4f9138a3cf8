#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qvtest {

class TestCA;
using Millis = std::chrono::milliseconds;
inline constexpr Millis kWait{3000};  // bound on waiting for a peer's next step

// One client connection as the test relay sees it. Incoming messages are
// read by a pump into a queue; pausing the pump also stops pongs, so a paused
// peer is one that does not answer pings.
class RelayPeer {
 public:
  struct Impl;
  explicit RelayPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next message from the client, or nothing when the client has gone
  // and the queue is empty, or when the timeout passed.
  boost::asio::awaitable<std::optional<std::string>> recv(Millis timeout = kWait);
  // Receives until a message starting with ["<label>", skipping others.
  boost::asio::awaitable<std::optional<std::string>> expect(std::string_view label, Millis timeout = kWait);
  boost::asio::awaitable<bool> send(std::string text);
  boost::asio::awaitable<bool> sendBinary(std::string bytes);
  // Writes bytes as they are beneath the WebSocket layer: frames the script
  // built itself (compressed ones, say, on a stream of its own). Scripts that
  // use it send nothing through send() on a compressing connection.
  boost::asio::awaitable<bool> sendRaw(std::string bytes);
  // Closes the TCP connection with no close frame.
  void drop();
  // Sends a close frame with the code.
  boost::asio::awaitable<void> close(uint16_t code = 1000);
  // Waits until the client has gone; the close code it sent, if any.
  boost::asio::awaitable<std::optional<uint16_t>> waitClosed(Millis timeout = kWait);

  // Takes effect when the read in progress ends, that is after the next
  // message from the client: have the client send one and recv() it.
  void pauseReading();
  void resumeReading();

  bool gone() const;
  std::optional<uint16_t> closeCode() const;
  // Handshake request fields, by lower-case name.
  const std::map<std::string, std::string>& requestHeaders() const;
  // Every message received so far, in order.
  const std::vector<std::string>& received() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A scriptable WebSocket relay on 127.0.0.1. Every accepted connection runs
// the script; when the script returns, the connection stays open, answering
// pings and the client's close. All of it lives on the given executor.
class TestRelay {
 public:
  using Script = std::function<boost::asio::awaitable<void>(RelayPeer)>;
  struct Options {
    const TestCA* tls = nullptr;  // serve wss with this CA's server certificate
    bool deflate = true;
  };

  TestRelay(boost::asio::any_io_executor ex, Script script);
  TestRelay(boost::asio::any_io_executor ex, Script script, Options opts);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  uint16_t port() const;
  // ws://127.0.0.1:<port>, or wss://localhost:<port> when serving TLS.
  std::string url() const;
  // Connections accepted so far (TLS: handshakes that got to WebSocket).
  int accepted() const;
  // Waits until at least n connections were accepted.
  boost::asio::awaitable<bool> waitAccepted(int n, Millis timeout = kWait);
  // Closes the listener and every connection.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A script that serves stored messages: each REQ is answered by every stored
// EVENT message (its subscription id put in), then EOSE; each EVENT by OK true;
// everything else is ignored.
TestRelay::Script StoreScript(std::shared_ptr<const std::vector<std::string>> eventJSONs);

}  // namespace qvtest
