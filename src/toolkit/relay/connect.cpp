#include "toolkit/relay/connect.hpp"

#include "toolkit/relay/retry.hpp"

namespace toolkit {

namespace asio = boost::asio;

asio::awaitable<base::Result<std::shared_ptr<nostr::Relay>>> ConnectWithRetry(
    base::Context ctx, std::string url, int attempts, std::chrono::nanoseconds baseDelay,
    std::shared_ptr<Logger> logger, nostr::RelayOptions options) {
  logger = LoggerOrDefault(std::move(logger));
  std::shared_ptr<nostr::Relay> connected;
  RetryOperation attempt = [&](base::Context actx) -> asio::awaitable<base::Result<void>> {
    auto [relay, r] = co_await nostr::RelayConnect(std::move(actx), url, options);
    if (!r) {
      logger->Warn("relay connection failed, retrying", {{"relay", url}, {"error", r.error()}});
      co_return r;
    }
    connected = std::move(relay);
    co_return base::Result<void>();
  };
  auto r = co_await Do(ctx, attempts, baseDelay, std::move(attempt));
  if (!r) co_return base::FailWrap("connecting to " + url, r.error());
  co_return connected;
}

}  // namespace toolkit
