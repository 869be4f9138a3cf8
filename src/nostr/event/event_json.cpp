#include "nostr/event/event.hpp"
#include "nostr/wire/json_read.hpp"

namespace nostr {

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
  if (w.Error()) return base::Fail(*w.Error());
  return w.Take();
}

std::string Event::String() const {
  JSONWriter w(200 + Content.size() + 80 * Tags.size());
  AppendJSON(w);
  return w.Take();
}

base::Result<void> Event::UnmarshalJSON(std::string_view json) {
  return jsonread::ReadDocument(
      json, [](jsonread::od::value v, void* ev) { return jsonread::ReadEvent(v, *static_cast<Event*>(ev)); }, this);
}

}  // namespace nostr
