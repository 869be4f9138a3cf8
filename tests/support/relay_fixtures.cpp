#include "support/relay_fixtures.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

namespace qvtest {

nostr::Event SignedEvent(nostr::Timestamp createdAt, std::string content, int64_t kind, nostr::Tags tags) {
  nostr::Event ev;
  ev.CreatedAt = createdAt;
  ev.Kind = kind;
  ev.Tags = std::move(tags);
  ev.Content = std::move(content);
  if (!ev.Sign(kTestSecret)) throw std::runtime_error("signing a test event failed");
  return ev;
}

nostr::Filters OneFilter(nostr::Filter f) {
  nostr::Filters fs;
  fs.push_back(std::move(f));
  return fs;
}

std::string EventMessage(std::string_view subID, const nostr::Event& ev) {
  return "[\"EVENT\",\"" + std::string(subID) + "\"," + *ev.MarshalJSON() + "]";
}

// Each round takes one pair of quotes and moves pos past the closing one, so that it is not taken
// for the next opening. With n = 1, ["REQ","s1",{}] skips REQ and gives s1.
std::string Quoted(std::string_view m, int n) {
  size_t pos = 0;
  for (int i = 0; i <= n; i++) {
    auto open = m.find('"', pos);
    if (open == std::string_view::npos) return {};
    auto close = m.find('"', open + 1);
    if (close == std::string_view::npos) return {};
    if (i == n) return std::string(m.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return {};
}

namespace {
// A loopback port bound, never listening, until the process ends: a dial is
// refused, and neither a port asked of the kernel (another test's relay, a
// client's own source port) nor, unless shared, any bind can take it.
uint16_t holdPort(bool shared) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("reserving a loopback port failed");
  return ntohs(addr.sin_port);
}
}  // namespace

uint16_t UnusedPort() { return holdPort(false); }

uint16_t ReservedPort() { return holdPort(true); }

nostr::RelayOptions RoomyOptions() {
  nostr::RelayOptions o;
  o.pingInterval = std::chrono::hours(1);
  o.connectTimeout = std::chrono::seconds(5);
  o.okTimeout = std::chrono::seconds(5);
  o.queryTimeout = std::chrono::seconds(5);
  o.closeTimeout = std::chrono::seconds(2);
  return o;
}

nostr::RelayOptions SessionProbe::options(std::chrono::milliseconds deadline) {
  nostr::RelayOptions o;
  o.pingInterval = std::chrono::hours(1);
  // A loopback dial is never what the deadline is for, and under a loaded
  // machine or a sanitizer it may take longer than a short one.
  o.connectTimeout = std::chrono::seconds(3);
  o.okTimeout = deadline;
  o.queryTimeout = deadline;
  o.closeTimeout = std::chrono::milliseconds(300);
  // The handler keeps a pointer to this probe, so the probe must stay in place for as long as a
  // session can call it.
  o.noticeHandler = [this](std::string_view text) {
    notices.emplace_back(text);
    changed.notify();
  };
  return o;
}

boost::asio::awaitable<bool> SessionProbe::waitNotice(std::string text) {
  // Searches the whole record, so a notice that came before this call counts too.
  co_return co_await changed.until(
      [&] { return std::find(notices.begin(), notices.end(), text) != notices.end(); }, std::chrono::seconds(3));
}

}  // namespace qvtest
