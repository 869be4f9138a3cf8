/*
 * Formats integers for the JSON writer and offers a one-call form for a single string.
 */
#include "nostr/json/writer.hpp"

#include <charconv>

namespace nostr {

void JSONWriter::Int(int64_t v) {
  // An int64_t takes at most 20 characters, sign included, so to_chars cannot run out of room.
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_.append(tmp, res.ptr);
}

std::string JSONString(std::string_view text) {
  JSONWriter w(text.size() + 2);
  w.String(text);
  return w.Take();
}

}  // namespace nostr
