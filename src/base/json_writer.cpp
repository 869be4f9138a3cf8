#include "base/json_writer.hpp"

#include <charconv>

namespace base {

void JSONWriter::Int(int64_t v) {
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, res.ptr);
}

JSONWriter& JSONObject::Key(std::string_view key) {
  if (!empty_) w_.RawByte(',');
  empty_ = false;
  if (layout_ == Layout::Indented) w_.Raw("\n  ");
  w_.String(key);
  w_.Raw(layout_ == Layout::Indented ? ": " : ":");
  return w_;
}

void JSONObject::Close() {
  if (layout_ == Layout::Indented && !empty_) w_.RawByte('\n');
  w_.RawByte('}');
}

std::string JSONString(std::string_view text) {
  JSONWriter w(text.size() + 2);
  w.String(text);
  return w.Take();
}

}  // namespace base
