/*
 * Turns events into bytes and back in two forms. The canonical array comes from SerializeTo, which
 * Serialize wraps and GetID hashes with SHA-256, so changing even one byte of that format changes
 * the ids. The JSON object comes from AppendJSON, shared by MarshalJSON and String, and
 * UnmarshalJSON reads it back through the jsonread functions.
 */
#include "nostr/event.hpp"

#include <array>
#include <charconv>

#include <openssl/sha.h>

#include "base/hex.hpp"

namespace nostr {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The short escape of a byte in the canonical serialization, 'u' for \u00XX,
// 0 for bytes written as they are.
constexpr auto kSerialEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}();

// Clean stretches are copied in one append; start marks the first byte not yet written. For a"b
// the quote at index 1 flushes a, writes the escape and sets start to 2, and the append after the
// loop adds b.
void escapeString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters where char is signed: a byte such as 0xc3 would otherwise give a negative
    // index.
    char e = kSerialEscape[static_cast<uint8_t>(p[i])];
    if (!e) continue;
    out.append(p + start, i - start);
    start = i + 1;
    if (e == 'u') {
      auto c = static_cast<uint8_t>(p[i]);
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(esc, 6);
    } else {
      char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
  }
  out.append(p + start, s.size() - start);
  out.push_back('"');
}

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t, the minimum, takes 20 characters with its sign, so to_chars cannot run
  // out of room here.
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, res.ptr);
}

}  // namespace

void Event::SerializeTo(std::string& out) const {
  out.append("[0,\"");
  out.append(PubKey);
  out.append("\",");
  appendInt(out, CreatedAt);
  out.push_back(',');
  appendInt(out, Kind);
  out.append(",[");
  for (size_t t = 0; t < Tags.size(); ++t) {
    if (t) out.push_back(',');
    out.push_back('[');
    const Tag& tag = Tags[t];
    for (size_t i = 0; i < tag.size(); ++i) {
      if (i) out.push_back(',');
      escapeString(out, tag[i]);
    }
    out.push_back(']');
  }
  out.append("],");
  escapeString(out, Content);
  out.push_back(']');
}

std::string Event::Serialize() const {
  std::string out;
  out.reserve(100 + Content.size() + 80 * Tags.size());
  SerializeTo(out);
  return out;
}

std::string Event::GetID() const {
  std::string ser = Serialize();
  std::array<uint8_t, 32> h;
  SHA256(reinterpret_cast<const unsigned char*>(ser.data()), ser.size(), h.data());
  return base::HexEncode(h);
}

void Event::AppendJSON(JSONWriter& w) const {
  w.Raw("{\"kind\":");
  w.Int(Kind);
  if (!ID.empty()) {
    w.Raw(",\"id\":");
    w.String(ID);
  }
  if (!PubKey.empty()) {
    w.Raw(",\"pubkey\":");
    w.String(PubKey);
  }
  w.Raw(",\"created_at\":");
  w.Int(CreatedAt);
  w.Raw(",\"tags\":[");
  for (size_t t = 0; t < Tags.size(); ++t) {
    if (t) w.RawByte(',');
    w.RawByte('[');
    const Tag& tag = Tags[t];
    for (size_t i = 0; i < tag.size(); ++i) {
      if (i) w.RawByte(',');
      w.String(tag[i]);
    }
    w.RawByte(']');
  }
  w.Raw("],\"content\":");
  w.String(Content);
  if (!Sig.empty()) {
    w.Raw(",\"sig\":");
    w.String(Sig);
  }
  w.RawByte('}');
}

base::Result<std::string> Event::MarshalJSON() const {
  JSONWriter w(200 + Content.size() + ID.size() + PubKey.size() + Sig.size() + 80 * Tags.size());
  AppendJSON(w);
  // Writer errors are looked at once, after the whole event is appended; String returns its text
  // without this test.
  if (w.Error()) return base::Fail(*w.Error());
  return w.Take();
}

std::string Event::String() const {
  JSONWriter w(200 + Content.size() + 80 * Tags.size());
  AppendJSON(w);
  return w.Take();
}

}  // namespace nostr

#include "nostr/json_read.hpp"

namespace nostr {

base::Result<void> Event::UnmarshalJSON(std::string_view json) {
  return jsonread::ReadDocument(
      json, [](jsonread::od::value v, void* ev) { return jsonread::ReadEvent(v, *static_cast<Event*>(ev)); }, this);
}

}  // namespace nostr
