#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/context.hpp"

namespace quorvell::cli {

// While it lives, SIGINT and SIGTERM cancel ctx instead of ending the
// process, however often they come. Releasing it restores their default
// action and leaves nothing waiting on the io_context.
class SignalCancel {
 public:
  SignalCancel(boost::asio::any_io_executor ex, base::Context ctx);
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

  void release();

 private:
  static void arm(std::shared_ptr<boost::asio::signal_set> set, base::Context ctx);

  std::shared_ptr<boost::asio::signal_set> set_;
};

}  // namespace quorvell::cli
