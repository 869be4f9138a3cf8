/*
 * Works on errors as a chain of causes: message() recurses down it to build the text, while is()
 * and findMarked() follow unwrap() link by link.
 */
#include "base/error.hpp"

namespace base {

std::string Error::message() const {
  // A marker's own text is empty, so falling through would put a bare ": " before the cause.
  if (!kind_.empty() && cause_) return cause_->message();
  if (!cause_) return msg_;
  std::string out = msg_;
  out += ": ";
  out += cause_->message();
  return out;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e; e = e->unwrap()) {
    // The cheap comparisons come first, since message() builds the text of the whole chain.
    if (e->msg_ == target.msg_ && (e->cause_ == nullptr) == (target.cause_ == nullptr) &&
        e->message() == target.message())
      return true;
  }
  return false;
}

bool Error::hasPrefix(std::string_view prefix) const {
  return std::string_view(message()).substr(0, prefix.size()) == prefix;
}

Error Error::Marked(std::string kind, Error cause) {
  Error e(std::string(), std::move(cause));
  e.kind_ = std::move(kind);
  return e;
}

const Error* Error::findMarked(std::string_view kind) const {
  for (const Error* e = this; e; e = e->unwrap())
    if (!e->kind_.empty() && e->kind_ == kind) return e;
  return nullptr;
}

Error Wrap(std::string prefix, Error cause) { return Error(std::move(prefix), std::move(cause)); }

}  // namespace base
