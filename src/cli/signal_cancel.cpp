#include "cli/signal_cancel.hpp"

#include <csignal>
#include <utility>

namespace quorvell::cli {

namespace asio = boost::asio;

SignalCancel::SignalCancel(asio::any_io_executor ex, base::Context ctx)
    : set_(std::make_shared<asio::signal_set>(std::move(ex), SIGINT, SIGTERM)) {
  arm(set_, std::move(ctx));
}

SignalCancel::~SignalCancel() { release(); }

void SignalCancel::release() {
  if (!set_) return;
  boost::system::error_code ec;
  set_->cancel(ec);
  set_->clear(ec);
  set_.reset();
}

void SignalCancel::arm(std::shared_ptr<asio::signal_set> set, base::Context ctx) {
  auto* s = set.get();
  s->async_wait([set = std::move(set), ctx = std::move(ctx)](const boost::system::error_code& ec, int) mutable {
    if (ec) return;  // released
    ctx.cancel();
    arm(std::move(set), std::move(ctx));
  });
}

}  // namespace quorvell::cli
