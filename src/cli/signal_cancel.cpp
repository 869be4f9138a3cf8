#include "cli/signal_cancel.hpp"

#include <csignal>
#include <utility>

#include <boost/asio/signal_set.hpp>

namespace quorvell::cli {

namespace asio = boost::asio;

struct SignalCancel::State {
  State(asio::any_io_executor ex, base::Context c) : set(std::move(ex), SIGINT, SIGTERM), ctx(std::move(c)) {}
  asio::signal_set set;
  base::Context ctx;
  bool released = false;
};

SignalCancel::SignalCancel(asio::any_io_executor ex, base::Context ctx)
    : state_(std::make_shared<State>(std::move(ex), std::move(ctx))) {
  arm(state_);
}

SignalCancel::~SignalCancel() { release(); }

void SignalCancel::release() {
  if (!state_) return;
  state_->released = true;
  boost::system::error_code ec;
  state_->set.cancel(ec);
  state_->set.clear(ec);
  state_.reset();
}

void SignalCancel::arm(std::shared_ptr<State> state) {
  auto* s = state.get();
  s->set.async_wait([state = std::move(state)](const boost::system::error_code& ec, int) mutable {
    // cancel() cannot take back a wait that has already completed: a signal
    // taken in just before release still reaches here, and waiting again
    // then would keep the io_context running for good.
    if (ec || state->released) return;
    state->ctx.cancel();
    arm(std::move(state));
  });
}

}  // namespace quorvell::cli
