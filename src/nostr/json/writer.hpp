#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/quote.hpp"

namespace nostr {

// Appends JSON to one growing buffer. Strings are escaped by
// base::AppendJSONString without extra characters: no HTML escaping.
// Errors collect in the writer; well-formed values never produce one.
class JSONWriter {
 public:
  JSONWriter() = default;
  explicit JSONWriter(size_t reserve) { buf_.reserve(reserve); }

  void Raw(std::string_view bytes) { buf_.append(bytes); }
  void RawByte(char c) { buf_.push_back(c); }
  void String(std::string_view text) { base::AppendJSONString(buf_, text); }
  void Int(int64_t v);
  void Bool(bool v) { buf_.append(v ? "true" : "false"); }

  void SetError(base::Error err) {
    if (!err_) err_ = std::move(err);
  }
  const std::optional<base::Error>& Error() const { return err_; }

  std::string& Buffer() { return buf_; }
  const std::string& Buffer() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
  std::optional<base::Error> err_;
};

// The JSON string form of text, quotes included.
std::string JSONString(std::string_view text);

}  // namespace nostr
