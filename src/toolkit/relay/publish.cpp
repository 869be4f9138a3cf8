#include "toolkit/relay/publish.hpp"

namespace toolkit {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> PublishWithAuth(base::Context ctx, std::shared_ptr<nostr::Relay> relay,
                                                    nostr::Relay::Signer sign, const nostr::Event& ev) {
  auto first = co_await relay->Publish(ctx, ev);
  if (first || !first.error().hasPrefix("msg: auth-required:")) co_return first;
  auto auth = co_await relay->Auth(ctx, std::move(sign));
  if (!auth) co_return base::FailWrap("NIP-42 auth", auth.error());
  auto again = co_await relay->Publish(ctx, ev);
  if (!again) co_return base::FailWrap("publish after auth", again.error());
  co_return again;
}

}  // namespace toolkit
