#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/quote.hpp"

namespace base {

// Appends JSON to one growing buffer. Strings are escaped by
// AppendJSONString, with no extra characters unless EscapeAlso names some:
// no HTML escaping. Errors collect in the writer; well-formed values never
// produce one.
class JSONWriter {
 public:
  JSONWriter() = default;
  explicit JSONWriter(size_t reserve) { buf_.reserve(reserve); }

  void Raw(std::string_view bytes) { buf_.append(bytes); }
  void RawByte(char c) { buf_.push_back(c); }
  void String(std::string_view text) {
    if (alsoEscape_.empty()) {
      AppendJSONString(buf_, text);
    } else {
      AppendJSONString(buf_, text, alsoEscape_);
    }
  }
  void Int(int64_t v);
  void Bool(bool v) { buf_.append(v ? "true" : "false"); }
  void Null() { buf_.append("null"); }

  // Strings written from now on also escape each ASCII character of chars
  // as \u00XX ("<>&" for text that may end up inside HTML).
  void EscapeAlso(std::string_view chars) { alsoEscape_ = chars; }

  void SetError(Error err) {
    if (!err_) err_ = std::move(err);
  }
  const std::optional<base::Error>& Error() const { return err_; }

  std::string& Buffer() { return buf_; }
  const std::string& Buffer() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
  std::string alsoEscape_;
  std::optional<base::Error> err_;
};

// One JSON object on a writer: its members in the order they are added, the
// commas between them, its braces. Indented, each member stands on a line of
// its own, two spaces in, with a space after its colon:
//   {
//     "key": "value"
//   }
class JSONObject {
 public:
  enum class Layout { Compact, Indented };

  explicit JSONObject(JSONWriter& w, Layout layout = Layout::Compact) : w_(w), layout_(layout) { w_.RawByte('{'); }

  // Writes the key of a member; the caller writes its value on the writer
  // returned.
  JSONWriter& Key(std::string_view key);
  void String(std::string_view key, std::string_view value) { Key(key).String(value); }
  void Int(std::string_view key, int64_t value) { Key(key).Int(value); }
  void Close();

 private:
  JSONWriter& w_;
  Layout layout_;
  bool empty_ = true;
};

// The JSON string form of text, quotes included.
std::string JSONString(std::string_view text);

}  // namespace base
