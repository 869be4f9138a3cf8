#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.hpp"

namespace quorvell::cli {

// While it lives, SIGINT and SIGTERM cancel ctx instead of ending the
// process, however often they come. Releasing it restores their default
// action and leaves nothing waiting on the io_context, also when a signal
// was already taken in and its handler is still to run.
class SignalCancel {
 public:
  SignalCancel(boost::asio::any_io_executor ex, base::Context ctx);
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

  void release();

 private:
  struct State;
  static void arm(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace quorvell::cli
