#pragma once

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace quorvell {

template <class Session>
using SessionBody = std::function<boost::asio::awaitable<base::Result<void>>(Session&)>;

// Connects the session (a Client or a Pool), runs body, and closes the
// session on every way out of body, an exception included. A failed Connect
// is returned and body is not run.
template <class Session>
boost::asio::awaitable<base::Result<void>> WithConnected(base::Context ctx, Session& session,
                                                         std::type_identity_t<SessionBody<Session>> body) {
  auto connected = co_await session.Connect(std::move(ctx));
  if (!connected) co_return connected;
  base::Result<void> r;
  std::exception_ptr thrown;
  try {
    r = co_await body(session);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await session.Close();
  if (thrown) std::rethrow_exception(thrown);
  co_return r;
}

}  // namespace quorvell
