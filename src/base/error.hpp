#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace base {

// An error value: its own message plus an optional wrapped cause. The full
// text is "<message>: <cause text>" when a cause is present.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(std::string message, Error cause)
      : msg_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The whole text, causes included.
  std::string message() const;
  // This layer's own text, without the cause.
  const std::string& own() const { return msg_; }
  const Error* unwrap() const { return cause_.get(); }
  // True when this error or any error in its chain has exactly this own text
  // and no further wrapping changes it (sentinel comparison).
  bool is(const Error& target) const;
  bool hasPrefix(std::string_view prefix) const;

  // A marker around cause: it reads exactly as the cause and adds no text,
  // but code further up can find it by kind however many layers wrap it.
  static Error Marked(std::string kind, Error cause);
  // The nearest marker of this kind in the chain (this error included), or null.
  const Error* findMarked(std::string_view kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message(); }

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::string kind_;  // set only on markers
};

// Wrap("fetching session", err) reads "fetching session: <err>".
Error Wrap(std::string prefix, Error cause);

template <typename T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> FailWrap(std::string prefix, Error cause) {
  return tl::unexpected<Error>(Wrap(std::move(prefix), std::move(cause)));
}

}  // namespace base
